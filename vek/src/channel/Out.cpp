#include <Vek/Channel/In.h>
#include <Vek/Channel/Out.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "Codec.h"

namespace Vek::NboAttrLog {

using namespace detail;

static_assert(sizeof(unsigned) == 4 && sizeof(unsigned long) == 8 &&
                  sizeof(unsigned long long) == 8,
              "the writers map unsigned to u32 and unsigned long (long) to u64");

Out::Out() = default;
Out::~Out() = default;

std::size_t Out::maxMessageSize() const { return standardMaxMessageSize; }

std::size_t Out::freeBytes() const {
  const std::size_t used = messageSize();
  return used >= capacity_ ? 0 : capacity_ - used;
}

bool Out::immediateTransmissionOk(AttributeId, bool lowBuffer) { return ready() && !lowBuffer; }

void Out::drop() noexcept {
  open_ = false;
  buf_.clear();
  ++messagesDropped_;
}

std::uint8_t* Out::grow(std::size_t n, ItemTag tag, bool closing) {
  if (!open_) {
    throw InternalException(std::string("attribute-log ") + itemTagName(tag) +
                            " written outside a message");
  }
  // Every item but the closing token leaves room for it, so that an accepted payload
  // can always be closed.
  const std::size_t body = buf_.size() - frameHeaderSize;
  const std::size_t max = maxMessageSize();
  const std::size_t need = 1 + n + (closing ? 0 : tokenItemSize);
  if (body > max || need > max - body) {
    drop();
    throw RangeException("attribute-log message would exceed " + std::to_string(max) +
                         " bytes: " + itemTagName(tag) + " of " + std::to_string(1 + n) +
                         " bytes after " + std::to_string(body));
  }
  buf_.push_back(static_cast<std::uint8_t>(tag));
  const std::size_t at = buf_.size();
  buf_.resize(at + n);
  return buf_.data() + at;
}

void Out::nextHeaderIs(const MsgHeader& h) {
  if (open_) drop();
  buf_.assign(frameHeaderSize, 0);
  open_ = true;
  std::uint8_t* p = grow(headerPayload, ItemTag::header);
  put64(p, h.entityId);
  put32(p + 8, static_cast<std::uint32_t>(h.attributeId));
  p[12] = h.hasSize ? 1 : 0;
  put32(p + 13, h.options);
  put32(p + 17, h.kind);
  p[21] = h.urgent ? 1 : 0;
}

void Out::currentPayloadSectionIs(PayloadSection s) {
  if (s != PayloadSection::type && s != PayloadSection::arguments && s != PayloadSection::entity) {
    throw RangeException("attribute-log payload section " +
                         std::to_string(static_cast<unsigned>(s)) + " is not 1, 3 or 4");
  }
  grow(1, ItemTag::section)[0] = static_cast<std::uint8_t>(s);
}

Out& Out::operator<<(TransactToken t) {
  grow(1, ItemTag::token, t == TransactToken::end)[0] = static_cast<std::uint8_t>(t);
  if (t != TransactToken::end) return *this;
  put32(buf_.data(), static_cast<std::uint32_t>(buf_.size() - frameHeaderSize));
  open_ = false;
  std::vector<std::uint8_t> frame;
  frame.swap(buf_);
  try {
    handleFrame(frame.data(), frame.size());
  } catch (...) {
    ++messagesDropped_;
    throw;
  }
  ++messagesSent_;
  // Keep the allocation for the next message unless the sink started one meanwhile.
  if (!open_ && buf_.capacity() < frame.capacity()) {
    frame.clear();
    buf_.swap(frame);
  }
  return *this;
}

void Out::sendTransactionMarker(EntityId eid, AttributeId id, std::uint32_t type,
                                std::uint32_t count) {
  if (type > 2) {
    throw RangeException("attribute-log transaction type " + std::to_string(type) +
                         " is not 0, 1 or 2");
  }
  nextHeaderIs(MsgHeader{eid, id, false, 0, 0, false});
  *this << TransactToken::marker << unsigned{type} << unsigned{count} << TransactToken::end;
}

Out& Out::operator<<(bool v) {
  grow(1, ItemTag::boolean)[0] = v ? 1 : 0;
  return *this;
}

Out& Out::operator<<(double v) {
  put64(grow(8, ItemTag::float64), std::bit_cast<std::uint64_t>(v));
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

Out& Out::operator<<(unsigned v) {
  put32(grow(4, ItemTag::uint32), v);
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
  std::uint8_t* p = grow(4 + v.size(), ItemTag::string);
  put32(p, static_cast<std::uint32_t>(v.size()));
  if (!v.empty()) std::memcpy(p + 4, v.data(), v.size());
  return *this;
}

Out& Out::operator<<(TextCursor& c) {
  if (!open_) grow(0, ItemTag::slice);  // throws: no message is open
  const std::string_view text = c.text.view();
  const std::size_t pos = std::min(c.position, text.size());
  const std::size_t rest = text.size() - pos;
  const std::size_t body = messageSize();
  const std::size_t max = maxMessageSize();
  const std::size_t fixed = 1 + 1 + 4 + tokenItemSize;  // grow()'s test, before n
  const std::size_t room = max > body + fixed ? max - body - fixed : 0;
  const std::size_t n = std::min(rest, room);
  if (n == 0 && rest > 0) {
    drop();
    throw RangeException("attribute-log message of " + std::to_string(body) +
                         " bytes has no room for a text slice within " + std::to_string(max));
  }
  std::uint8_t* p = grow(1 + 4 + n, ItemTag::slice);
  p[0] = pos + n == text.size() ? 1 : 0;
  put32(p + 1, static_cast<std::uint32_t>(n));
  if (n) std::memcpy(p + 5, text.data() + pos, n);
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

std::size_t LoopbackOut::freeBytes() const {
  const std::size_t used = target_->bufferedBytes() + messageSize();
  return used >= bufferCapacity() ? 0 : bufferCapacity() - used;
}

void LoopbackOut::handleFrame(const std::uint8_t* frame, std::size_t size) {
  target_->bytesAppend(frame, size);
}

}  // namespace Vek::NboAttrLog
