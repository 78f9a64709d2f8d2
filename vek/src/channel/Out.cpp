/*
 * Encodes messages as length-prefixed frames of tagged items, the form that In reads. A header
 * opens a message, the operators add items, and the end token hands the frame to handleFrame. The
 * body starts maxFrameHeaderSize bytes into its storage, which leaves space to put the length in
 * front without moving anything. A message can also be built in the tail of the frame queue, and
 * it spills into buf_ when a general path takes over. One that outgrows its limit is dropped and
 * counted before the exception.
 */
#include <Vek/Channel/In.h>
#include <Vek/Channel/Out.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <string>

#include "Codec.h"

namespace Vek::NboAttrLog {

using namespace detail;

static_assert(sizeof(unsigned) == 4 && sizeof(unsigned long) == 8 &&
                  sizeof(unsigned long long) == 8,
              "the writers map unsigned to u32 and unsigned long (long) to u64");

static_assert(headerRecord == 0x10 && (headerRecord | headerMarker) == 0x30,
              "Out.h folds the token 1 into the header with these flags");
static_assert(headerMark == 0x40 && headerNegative == 0x01 && headerHasSize == 0x02 &&
                  headerUrgent == 0x04,
              "Out.h writes the common header with these flags");

Out::Out() = default;
Out::~Out() = default;

// Several adapters may be listed for one entity. The count lets a caller see whether the first is
// the sole one.
std::pair<StreamAdapter*, std::size_t> Out::listedAdapter(const Entity* e) const noexcept {
  auto [first, last] = listed_.equal_range(e);
  if (first == last) return {nullptr, 0};
  return {first->second, static_cast<std::size_t>(std::distance(first, last))};
}

// A pair of entity and adapter is listed at most once. An existing pair is either erased or left
// as it is, so repeating a call changes nothing.
void Out::listedAdapterIs(const Entity* e, StreamAdapter* a, bool listed) {
  auto [first, last] = listed_.equal_range(e);
  for (auto it = first; it != last; ++it) {
    if (it->second != a) continue;
    if (!listed) listed_.erase(it);
    return;
  }
  if (listed) listed_.emplace(e, a);
}

std::size_t Out::maxMessageSize() const { return standardMaxMessageSize; }

std::size_t Out::freeBytes() const { return baseFreeBytes(); }

void Out::frameQueueFilled() {}

// Written bytes at the front of a frame queue are dropped once there are this many.
constexpr std::size_t compactThreshold = 65536;

void Out::FrameQueue::sent(std::size_t n) noexcept {
  head_ += n;
  // An open tail is a message still being written through base_, so the storage must not be moved
  // under it.
  if (!tailOpen_) {
    if (head_ == size_) {
      size_ = head_ = slack;
    } else if (head_ >= compactThreshold && head_ * 2 >= size_) {
      std::memmove(data_.get() + slack, data_.get() + head_, size_ - head_);
      size_ -= head_ - slack;
      head_ = slack;
    }
  }
  boundIs();
}

void Out::FrameQueue::clear() noexcept {
  head_ = size_;
  if (!tailOpen_) size_ = head_ = slack;
  boundIs();
}

void Out::FrameQueue::boundIs() noexcept {
  // size_ < end: pending + standardMaxMessageSize <= room_, pending + frame <= limit_,
  // size_ + frame <= capacity_ and pending + frame < room_ / 2 (the frame leaves the queue
  // short of filled), for the longest short frame.
  constexpr std::size_t frame = 1 + shortBody;
  // These guards keep the subtractions below from wrapping. An end of 0 turns in-place building
  // off, as no size lies below it.
  if (!inPlace_ || room_ < standardMaxMessageSize || room_ / 2 <= frame || limit_ < frame ||
      capacity_ < frame) {
    inPlaceEnd_ = 0;
    return;
  }
  // The tightest of the four conditions wins. Three allow equality and so need + 1 to become an
  // exclusive end: if capacity_ - frame is 4000, a size_ of 4000 still fits and the end is 4001.
  // The last condition is strict and needs none.
  inPlaceEnd_ =
      std::min({head_ + (room_ - standardMaxMessageSize) + 1, head_ + (limit_ - frame) + 1,
                capacity_ - frame + 1, head_ + (room_ / 2 - frame)});
}

// Capacity at least doubles, which keeps repeated growth cheap: from 8192, a request for 9000
// gives 16384. The first `slack` bytes hold no frame and are not copied.
void Out::FrameQueue::reserve(std::size_t n) {
  const std::size_t capacity = std::max({n, 2 * capacity_, std::size_t(4096)});
  std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[capacity]);
  if (size_ > slack) std::memcpy(data.get() + slack, data_.get() + slack, size_ - slack);
  data_ = std::move(data);
  capacity_ = capacity;
  boundIs();
}

bool Out::immediateTransmissionOk(AttributeId, bool lowBuffer) { return ready() && !lowBuffer; }

void Out::drop() noexcept {
  queue_.tailDrop();
  open_ = false;
  used_ = end_ = 0;
  ++messagesDropped_;
}

// Makes room for a tag and n bytes and returns where those n bytes go. On overflow the whole
// message is dropped, so the caller has to begin again with a header.
std::uint8_t* Out::growChecked(std::size_t n, ItemTag tag) {
  if (!open_) {
    throw InternalException(std::string("attribute-log ") + itemTagName(tag) +
                            " written outside a message");
  }
  if (queue_.tailOpen_) spill();
  const std::size_t body = used_ - maxFrameHeaderSize;
  const std::size_t max = end_ - maxFrameHeaderSize;
  // The first test keeps max - body from wrapping. With max 100 and a body of 90, n = 9 fits
  // exactly, tag included, and n = 10 is refused.
  if (body > max || 1 + n > max - body) {
    drop();
    throw RangeException("attribute-log message would exceed " + std::to_string(max) +
                         " bytes: " + itemTagName(tag) + " of " + std::to_string(1 + n) +
                         " bytes after " + std::to_string(body));
  }
  const std::size_t at = used_;
  used_ = at + 1 + n;
  base_[at] = static_cast<std::uint8_t>(tag);
  return base_ + at + 1;
}

// Moves a message from the queue's tail into buf_, where it may grow to the full message size. The
// body keeps its offset, so used_ stays valid while base_ and end_ change. The copy has to come
// before tailDrop gives up the tail.
void Out::spill() {
  const std::size_t max = messageRoom();
  constexpr std::size_t longest = 1 + maxVarint64 + 3 * maxVarint32;
  const std::size_t size = maxFrameHeaderSize + std::max(max, longest);
  if (buf_.size() < size) buf_.resize(size);
  std::memcpy(buf_.data() + maxFrameHeaderSize, base_ + maxFrameHeaderSize,
              used_ - maxFrameHeaderSize);
  queue_.tailDrop();
  base_ = buf_.data();
  end_ = maxFrameHeaderSize + max;
}

void Out::slowStartIs(EntityId eid, AttributeId id, std::uint32_t options, std::uint32_t kind,
                      std::uint8_t bits) {
  headerIs(
      MsgHeader{eid, id, (bits & headerHasSize) != 0, options, kind, (bits & headerUrgent) != 0},
      messageRoom());
  // MsgHeader has no field for the record flag, so it is added to the flags byte that headerIs has
  // just written.
  base_[maxFrameHeaderSize] |= bits & recordFlag;
}

void Out::headerIs(const MsgHeader& h, std::size_t max) {
  // A message that was never ended is dropped and counted, not sent.
  if (open_) drop();
  if (handedAside_) {
    // The sink starts a message while it takes the last frame: that frame leaves the buffer.
    handedAside_->swap(buf_);
    handedAside_ = nullptr;
  }
  const bool negative = h.attributeId < 0;
  const std::uint32_t magnitude = negative ? 0u - static_cast<std::uint32_t>(h.attributeId)
                                           : static_cast<std::uint32_t>(h.attributeId);
  const bool extra = h.options != 0 || h.kind != 0;
  // The header goes straight into the buffer, which has room for the longest one.
  constexpr std::size_t longest = 1 + maxVarint64 + 3 * maxVarint32;
  // The buffer is sized for the longest header even if max is smaller, so the header can be
  // written first and measured afterwards.
  const std::size_t size = maxFrameHeaderSize + std::max(max, longest);
  if (buf_.size() < size) buf_.resize(size);
  base_ = buf_.data();
  std::uint8_t* head = base_ + maxFrameHeaderSize;
  head[0] = static_cast<std::uint8_t>(headerMark | (negative ? headerNegative : 0) |
                                      (h.hasSize ? headerHasSize : 0) |
                                      (h.urgent ? headerUrgent : 0) | (extra ? headerExtra : 0));
  std::size_t n = 1;
  n += putVarint(head + n, h.entityId);
  n += putVarint(head + n, magnitude);
  if (extra) {
    n += putVarint(head + n, h.options);
    n += putVarint(head + n, h.kind);
  }
  if (n > max) {
    ++messagesDropped_;
    throw RangeException("attribute-log header of " + std::to_string(n) +
                         " bytes exceeds the message size of " + std::to_string(max));
  }
  used_ = maxFrameHeaderSize + n;
  end_ = maxFrameHeaderSize + max;
  afterHeader_ = used_;
  open_ = true;
}

void Out::currentPayloadSectionIs(PayloadSection s) {
  if (s != PayloadSection::type && s != PayloadSection::arguments && s != PayloadSection::entity) {
    throw RangeException("attribute-log payload section " +
                         std::to_string(static_cast<unsigned>(s)) + " is not 1, 3 or 4");
  }
  grow(1, ItemTag::section)[0] = static_cast<std::uint8_t>(s);
}

// A begin or marker token directly after the header becomes a flag in it, which saves a two-byte
// item. This works while nothing follows the header and neither flag is set; otherwise the token
// is written out. The end token has no bytes: the end of the frame stands for it.
Out& Out::tokenIs(TransactToken t) {
  if (!open_) growChecked(1, ItemTag::token);  // throws: no message is open
  if (t == TransactToken::end) {
    complete();
    return *this;
  }
  std::uint8_t& flags = base_[maxFrameHeaderSize];
  const bool implied = used_ == afterHeader_ && !(flags & (headerRecord | headerMarker));
  if (implied && t == TransactToken::begin) {
    flags |= headerRecord;
  } else if (implied && t == TransactToken::marker) {
    flags |= headerMarker;
  } else {
    grow(1, ItemTag::token)[0] = static_cast<std::uint8_t>(t);
  }
  return *this;
}

void Out::complete() {
  if (queue_.tailOpen_) spill();
  const std::size_t used = used_;
  const std::size_t len = used - maxFrameHeaderSize;
  // The length is written right against the body. A length of 300 takes two bytes, so the frame
  // then starts 2 bytes before the body and the rest of the reserved space goes unused.
  const std::size_t from = maxFrameHeaderSize - varintSize(len);
  putVarint(buf_.data() + from, len);
  // The message is closed before the frame is handed on, so a sink that starts another one does
  // not drop this one.
  open_ = false;
  used_ = end_ = 0;
  // The frame is handed on from the buffer; a sink that starts the next message meanwhile
  // moves it aside first (headerIs).
  std::vector<std::uint8_t> aside;
  // Completions nest when the sink finishes a message of its own inside handleFrame. Each level
  // puts the outer pointer back, also when the sink throws.
  std::vector<std::uint8_t>* const outer = handedAside_;
  handedAside_ = &aside;
  try {
    handleFrame(buf_.data() + from, used - from);
  } catch (...) {
    ++messagesDropped_;
    handedAside_ = outer;
    keepLarger(aside);
    throw;
  }
  ++messagesSent_;
  handedAside_ = outer;
  if (!aside.empty()) keepLarger(aside);
}

void Out::keepLarger(std::vector<std::uint8_t>& aside) noexcept {
  // The larger allocation serves the next message, unless the sink started one.
  if (!open_ && buf_.size() < aside.size()) buf_.swap(aside);
}

void Out::sendTransactionMarker(EntityId eid, AttributeId id, std::uint32_t type,
                                std::uint32_t count) {
  // Checked before the header is written, so a bad type leaves no message open.
  if (type > 2) {
    throw RangeException("attribute-log transaction type " + std::to_string(type) +
                         " is not 0, 1 or 2");
  }
  nextHeaderIs(MsgHeader{eid, id, false, 0, 0, false});
  *this << TransactToken::marker << unsigned{type} << unsigned{count} << TransactToken::end;
}

Out& Out::varintIs(ItemTag tag, std::uint64_t v) {
  std::uint8_t* p = grow(varintSize(v), tag);
  putVarint(p, v);
  return *this;
}

Out& Out::operator<<(int v) {
  put32(grow(4, ItemTag::int32), static_cast<std::uint32_t>(v));
  return *this;
}

Out& Out::operator<<(std::uint16_t v) {
  put16(grow(2, ItemTag::uint16), v);
  return *this;
}

Out& Out::operator<<(unsigned long v) {
  put64(grow(8, ItemTag::uint64), v);
  return *this;
}

Out& Out::operator<<(unsigned long long v) {
  put64(grow(8, ItemTag::uint64), v);
  return *this;
}

Out& Out::operator<<(TypeIdItem v) {
  put32(grow(4, ItemTag::typeId), v.value);
  return *this;
}

Out& Out::operator<<(EntityIdItem v) {
  put64(grow(8, ItemTag::entityId), v.value);
  return *this;
}

Out& Out::stringIs(std::string_view v) {
  const std::size_t head = varintSize(v.size());
  std::uint8_t* p = grow(head + v.size(), ItemTag::string);
  putVarint(p, v.size());
  if (!v.empty()) std::memcpy(p + head, v.data(), v.size());
  return *this;
}

// Writes as much of the text as fits into this message and advances the cursor. The caller
// continues with the same cursor in further messages until a slice carries the last flag. A
// position beyond the text counts as its end.
Out& Out::operator<<(TextCursor& c) {
  if (!open_) growChecked(0, ItemTag::slice);  // throws: no message is open
  if (queue_.tailOpen_) spill();
  const std::string_view text = c.text.view();
  const std::size_t pos = std::min(c.position, text.size());
  const std::size_t rest = text.size() - pos;
  const std::size_t body = messageSize();
  const std::size_t max = end_ - maxFrameHeaderSize;
  // Tag, last byte and the length, before the bytes.
  const std::size_t avail = max > body ? max - body : 0;
  // The length varint is sized for all the space left, so the real one cannot be longer. With 100
  // bytes left, 3 go to the tag, the flag and the length, and at most 97 to text.
  const std::size_t fixed = 2 + varintSize(avail);
  const std::size_t room = avail > fixed ? avail - fixed : 0;
  const std::size_t n = std::min(rest, room);
  // Having nothing left to write is no error here: an empty text goes out as one slice of 0 bytes
  // with the last flag set.
  if (n == 0 && rest > 0) {
    drop();
    throw RangeException("attribute-log message of " + std::to_string(body) +
                         " bytes has no room for a text slice within " + std::to_string(max));
  }
  const std::size_t head = varintSize(n);
  std::uint8_t* p = grow(1 + head + n, ItemTag::slice);
  p[0] = pos + n == text.size() ? 1 : 0;
  putVarint(p + 1, n);
  if (n) std::memcpy(p + 1 + head, text.data() + pos, n);
  c.position = pos + n;
  return *this;
}

BufferOut::BufferOut() = default;
BufferOut::~BufferOut() = default;

void BufferOut::handleFrame(const std::uint8_t* frame, std::size_t size) {
  bytes_.append(reinterpret_cast<const char*>(frame), size);
}

LoopbackOut::LoopbackOut(const Ptr<In>& target) : target_(target) {
  if (!target_) throw RangeException("null ValidPtr: LoopbackOut: the target input is null");
}
LoopbackOut::~LoopbackOut() = default;

// The message being built counts as used along with the target's buffered bytes. At or above the
// capacity the result is 0, since the difference would wrap.
std::size_t LoopbackOut::freeBytes() const {
  const std::size_t used = target_->bufferedBytes() + messageSize();
  return used >= bufferCapacity() ? 0 : bufferCapacity() - used;
}

void LoopbackOut::handleFrame(const std::uint8_t* frame, std::size_t size) {
  // bytesAppend copies the frame, so this output may reuse its buffer as soon as the call returns.
  target_->bytesAppend(frame, size);
}

}  // namespace Vek::NboAttrLog
