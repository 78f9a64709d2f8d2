// A recording output for the tests of stream adapters: it keeps every message it is
// given as typed items, with settable room and a settable answer to the immediate-
// transmission question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Vek/NboAttrLog.h>

namespace VekTest {

// One item of a recorded message.
struct RecordedItem {
  Vek::NboAttrLog::ItemTag tag = Vek::NboAttrLog::ItemTag::none;
  Vek::NboAttrLog::MsgHeader header;  // a header
  // A token, bool, int (as its 32 bits), u16, u32, u64, TypeId, EntityId or section.
  std::uint64_t number = 0;
  double real = 0.0;  // a double
  std::string text;   // the bytes of a string or a slice
  bool last = false;  // a slice that ends its text

  // The item as tests spell it: "header {5, 262, 1, 0, 0, 0}", "token 1", "bool true",
  // "double 1.5", "int -3", "u16 7", "u32 7", "u64 7", "string \"a\"", "TypeId 9",
  // "EntityId 5", "section 3", "slice \"abc\" last". Bytes outside
  // printable ASCII, quotes and backslashes are written as \xNN.
  std::string str() const;
};

// Reads the next item of the input's current message, whatever its kind.
RecordedItem recordedItem(Vek::NboAttrLog::In& in);
// Reads the rest of the input's current message as item texts.
std::vector<std::string> recordedTexts(Vek::NboAttrLog::In& in);

class RecordingOut : public Vek::NboAttrLog::Out {
 public:
  struct ImmediateCall {
    Vek::AttributeId id;
    bool lowBuffer;
    friend bool operator==(const ImmediateCall&, const ImmediateCall&) = default;
  };

  RecordingOut();
  ~RecordingOut() override;

  // The room the output reports, as set (the open message does not count).
  std::size_t freeBytes() const override { return free_; }
  void freeBytesIs(std::size_t n) noexcept { free_ = n; }
  std::size_t maxMessageSize() const override { return maxMessageSize_; }
  void maxMessageSizeIs(std::size_t n) noexcept { maxMessageSize_ = n; }

  // Answers as set (true by default) and records the call.
  bool immediateTransmissionOk(Vek::AttributeId id, bool lowBuffer) override;
  void immediateAnswerIs(bool b) noexcept { immediateAnswer_ = b; }
  const std::vector<ImmediateCall>& immediateCalls() const noexcept { return calls_; }

  // The items of every completed message, in order; each message from its header to
  // its closing token.
  const std::vector<RecordedItem>& items() const noexcept { return items_; }
  std::vector<std::string> itemTexts() const;
  // The items of completed message i.
  std::vector<std::string> messageTexts(std::size_t i) const;
  std::size_t messages() const noexcept { return starts_.size(); }
  // The frames as they would go on the wire.
  const std::string& bytes() const noexcept { return bytes_; }
  // Forgets the items, the frames and the immediate calls.
  void recordDelAll() noexcept;

 protected:
  void handleFrame(const std::uint8_t* frame, std::size_t size) override;

 private:
  std::vector<RecordedItem> items_;
  std::vector<std::size_t> starts_;
  std::vector<ImmediateCall> calls_;
  std::string bytes_;
  std::size_t free_ = 4 * standardMaxMessageSize;
  std::size_t maxMessageSize_ = standardMaxMessageSize;
  bool immediateAnswer_ = true;
};

}  // namespace VekTest
