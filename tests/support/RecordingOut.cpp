/*
 * Turns the frames written to an output into typed items that tests can compare as text.
 * handleFrame decodes a frame through recordedItem and appends to three parallel records: the
 * items, the index where each message starts, and the raw bytes. itemTexts and messageTexts then
 * render the stored items with RecordedItem::str, while recordedTexts does the same directly from
 * a reader.
 */
#include <VekTest/RecordingOut.h>

#include <charconv>
#include <string>

namespace VekTest {

using Vek::NboAttrLog::ItemTag;

namespace {

std::string quoted(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string r = "\"";
  for (const char ch : s) {
    // The cast keeps bytes from 0x80 up from going negative, which would break the digit index.
    // Byte 0xc3 gives the digits c and 3, so it prints as \xc3.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      r += ch;
    } else {
      r += "\\x";
      r += digits[c >> 4];
      r += digits[c & 0xf];
    }
  }
  return r + "\"";
}

std::string shortest(double d) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, such
  // as 0.1. It writes no terminator, so the end comes from res.ptr.
  const auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

}  // namespace

// Takes exactly one item from the reader. The tag selects the matching read call, and only the
// fields for that tag are filled.
RecordedItem recordedItem(Vek::NboAttrLog::In& in) {
  RecordedItem item;
  item.tag = in.nextItemTag();
  switch (item.tag) {
    case ItemTag::header:
      item.header = in.nextHeader();
      break;
    case ItemTag::token:
      item.number = static_cast<std::uint64_t>(in.nextToken());
      break;
    case ItemTag::boolean:
      item.number = in.nextbool();
      break;
    case ItemTag::float64:
      item.real = in.nextSeconds();
      break;
    case ItemTag::int32:
      // Going through uint32 avoids sign extension: -1 is stored as 4294967295, and str() casts it
      // back to -1.
      item.number = static_cast<std::uint32_t>(in.nextint());
      break;
    case ItemTag::uint32:
      item.number = in.nextU32();
      break;
    case ItemTag::uint64:
      item.number = in.nextU64();
      break;
    case ItemTag::string:
      item.text = std::string(in.nextString().view());
      break;
    case ItemTag::typeId:
      item.number = in.nextTypeId();
      break;
    case ItemTag::entityId:
      item.number = in.nextEntityId();
      break;
    case ItemTag::uint16:
      item.number = in.nextU16();
      break;
    case ItemTag::section:
      item.number = static_cast<std::uint64_t>(in.nextPayloadSection());
      break;
    case ItemTag::slice: {
      const Vek::NboAttrLog::TextSlice s = in.nextTextSlice();
      item.text = std::string(s.bytes.view());
      item.last = s.last;
      break;
    }
    case ItemTag::none:
      throw Vek::InternalException("recording output: a written message holds an unknown item");
  }
  return item;
}

// Consumes the rest of the reader's current message; at its end the result is empty.
std::vector<std::string> recordedTexts(Vek::NboAttrLog::In& in) {
  std::vector<std::string> r;
  while (!in.atMessageEnd()) r.push_back(recordedItem(in).str());
  return r;
}

// The output depends on the tag: number 1 prints as "bool true" for a boolean and as "u32 1" for a
// uint32.
std::string RecordedItem::str() const {
  const std::string n = std::to_string(number);
  switch (tag) {
    case ItemTag::header: {
      const Vek::NboAttrLog::MsgHeader& h = header;
      return "header {" + std::to_string(h.entityId) + ", " + std::to_string(h.attributeId) + ", " +
             std::to_string(int{h.hasSize}) + ", " + std::to_string(h.options) + ", " +
             std::to_string(h.kind) + ", " + std::to_string(int{h.urgent}) + "}";
    }
    case ItemTag::token:
      return "token " + n;
    case ItemTag::boolean:
      return number ? "bool true" : "bool false";
    case ItemTag::float64:
      return "double " + shortest(real);
    case ItemTag::int32:
      return "int " + std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(number)));
    case ItemTag::uint32:
      return "u32 " + n;
    case ItemTag::uint64:
      return "u64 " + n;
    case ItemTag::string:
      return "string " + quoted(text);
    case ItemTag::typeId:
      return "TypeId " + n;
    case ItemTag::entityId:
      return "EntityId " + n;
    case ItemTag::uint16:
      return "u16 " + n;
    case ItemTag::section:
      return "section " + n;
    case ItemTag::slice:
      return "slice " + quoted(text) + (last ? " last" : "");
    case ItemTag::none:
      break;
  }
  return "nothing";
}

RecordingOut::RecordingOut() = default;
RecordingOut::~RecordingOut() = default;

bool RecordingOut::immediateTransmissionOk(Vek::AttributeId id, bool lowBuffer) {
  // The question is logged whatever the answer, so refused transmissions can be checked too.
  calls_.push_back(ImmediateCall{id, lowBuffer});
  return immediateAnswer_;
}

std::vector<std::string> RecordingOut::itemTexts() const {
  std::vector<std::string> r;
  r.reserve(items_.size());
  for (const RecordedItem& i : items_) r.push_back(i.str());
  return r;
}

std::vector<std::string> RecordingOut::messageTexts(std::size_t i) const {
  std::vector<std::string> r;
  if (i >= starts_.size()) return r;
  // A message ends where the next one starts, and the last ends with the items. With starts 0 and
  // 3 and five items, message 1 is items 3 and 4, and message 2 is empty.
  const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : items_.size();
  for (std::size_t k = starts_[i]; k < end; ++k) r.push_back(items_[k].str());
  return r;
}

// Clears the records only; the preset answer and the message size limit stay as they are.
void RecordingOut::recordDelAll() noexcept {
  items_.clear();
  starts_.clear();
  calls_.clear();
  bytes_.clear();
}

void RecordingOut::handleFrame(const std::uint8_t* frame, std::size_t size) {
  // The frame is read back with the channel's own reader, so that what is recorded is
  // what a peer would read.
  const Vek::Ptr<Vek::NboAttrLog::In> in = Vek::make<Vek::NboAttrLog::In>();
  in->maxMessageSizeIs(maxMessageSize_);
  in->bytesAppend(frame, size);
  // A frame must hold a complete message, and one message is decoded per frame.
  if (!in->nextMessage()) throw Vek::InternalException("recording output: an incomplete frame");
  // Items are gathered locally first, so a decoding error leaves no half message in the records.
  std::vector<RecordedItem> message;
  while (!in->atMessageEnd()) message.push_back(recordedItem(*in));
  // The start index must be taken before the insert: with 3 items stored, the new message starts
  // at 3.
  starts_.push_back(items_.size());
  items_.insert(items_.end(), message.begin(), message.end());
  bytes_.append(reinterpret_cast<const char*>(frame), size);
}

}  // namespace VekTest
