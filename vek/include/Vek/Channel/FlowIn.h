// Partial inbound state of one stream adapter on one connection.
//
// A FlowIn exists while something received for the adapter is in progress: a
// resynchronisation that a begin marker opened (its attribute), or a long text that
// arrives in several records. Partial texts are kept per attribute, so the chunks of two
// texts never mix, and each is capped at maxTextSize: a text that grows past it is
// dropped whole, up to its last slice. Nothing is reserved from sizes the peer declares.
// The bytes that a FlowIn of a demultiplexer holds count towards the connection's
// inbound budget (Demuxer::textBytes()).
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <Vek/Channel/TextLimit.h>
#include <Vek/Export.h>
#include <Vek/NboAttrLog.h>
#include <Vek/Ptr.h>
#include <Vek/String.h>
#include <Vek/Types.h>

namespace Vek::NboAttrLog {

class Demuxer;

// A text received so far, and whether more of it is to come.
class VEK_EXPORT PartialText {
 public:
  // The largest text a peer may send in chunks.
  static constexpr std::size_t defaultLimit = maxTextSize;

  explicit PartialText(std::size_t limit = defaultLimit) noexcept : limit_(limit) {}

  // True after a slice that is not the last one: the text is not complete yet.
  bool outstanding() const noexcept { return outstanding_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::size_t limit() const noexcept { return limit_; }
  String8 text() const { return String8(bytes_); }
  // True once the text went past the limit: its bytes are gone, and the slices up to
  // its last one are taken and dropped. A dropped text is never a value.
  bool dropped() const noexcept { return dropped_; }

  // Appends one slice. The slice that takes the text past the limit throws
  // AttrLogRecordException (once) and drops the text.
  void append(const TextSlice& slice);

 private:
  std::string bytes_;
  std::size_t limit_;
  bool outstanding_ = false;
  bool dropped_ = false;
};

// Reads one slice from the input into the partial text.
VEK_EXPORT In& operator>>(In& in, PartialText& text);

class VEK_EXPORT FlowIn : public VFPtrInterface {
 public:
  explicit FlowIn(EntityId id) noexcept : id_(id) {}
  ~FlowIn() override;

  EntityId entityId() const noexcept { return id_; }

  // The attribute the inbound flow is about; 0 when none.
  AttributeId aid() const noexcept { return aid_; }
  void aidIs(AttributeId id) noexcept { aid_ = id; }

  // Set at the end marker of the flow's attribute.
  bool handlingTransaction() const noexcept { return handlingTransaction_; }
  void handlingTransactionIs(bool b) noexcept { handlingTransaction_ = b; }

  // The partial text of an attribute, or null.
  const PartialText* partial(AttributeId aid) const noexcept;
  // Appends a slice to the partial text of an attribute, made empty when there is none
  // (PartialText::append); returns the text.
  const PartialText& partialAppend(AttributeId aid, const TextSlice& slice);
  // Puts a text in place of the attribute's partial text.
  void partialIs(AttributeId aid, PartialText text);
  void partialDel(AttributeId aid) noexcept;
  bool hasPartials() const noexcept { return !partials_.empty(); }
  std::size_t partials() const noexcept { return partials_.size(); }
  // Bytes of the partial texts.
  std::size_t bytes() const noexcept { return bytes_; }

  // True while received data for the attribute is being applied: a transaction of it
  // is open or a text of it is in progress.
  bool handling(AttributeId aid) const noexcept {
    return aid != 0 && (aid == aid_ || partials_.count(aid) != 0);
  }

 private:
  friend class Demuxer;

  void bytesChange(std::size_t before, std::size_t after) noexcept;

  std::map<AttributeId, PartialText> partials_;
  std::size_t bytes_ = 0;
  std::size_t* total_ = nullptr;  // the demultiplexer's count, while it holds the FlowIn
  EntityId id_;
  AttributeId aid_ = 0;
  bool handlingTransaction_ = false;
};

}  // namespace Vek::NboAttrLog
