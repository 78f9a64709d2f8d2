#include <Vek/Channel/In.h>

#include <Vek/Channel/Demuxer.h>

#include <algorithm>
#include <bit>
#include <string>

#include "Codec.h"

namespace Vek {
namespace NboAttrLog {

using namespace detail;

namespace {

// Consumed bytes at the front of an input's buffer are dropped once there are this many.
constexpr std::size_t compactThreshold = 65536;

std::string byteText(unsigned b) {
  static const char digits[] = "0123456789abcdef";
  return std::string("0x") + digits[(b >> 4) & 0xf] + digits[b & 0xf];
}

}  // namespace

In::In() = default;
In::~In() = default;

void In::bytesAppend(const void* data, std::size_t n) {
  if (!n || closed_) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + n);
}

bool In::fetchBytes() { return false; }

void In::release() noexcept {
  open_ = false;
  failed_ = false;
  held_ = consumed_;
  body_ = size_ = pos_ = limit_ = 0;
  lastIdAt_ = noPosition;
}

void In::compact() noexcept {
  if (held_ == buf_.size()) {
    buf_.clear();
    held_ = consumed_ = 0;
  } else if (held_ >= compactThreshold && held_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(held_));
    consumed_ -= held_;
    held_ = 0;
  }
}

void In::closedIs(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = reason;
}

bool In::nextMessage() {
  release();
  for (;;) {
    if (closed_) {
      std::vector<std::uint8_t>().swap(buf_);
      held_ = consumed_ = 0;
      return false;
    }
    compact();
    const std::size_t avail = buf_.size() - consumed_;
    if (avail >= Out::frameHeaderSize) {
      const std::uint32_t len = get32(buf_.data() + consumed_);
      if (len > maxMessageSize_) {
        // No later byte can be trusted to start a frame.
        ++messagesMalformed_;
        closedIs("attribute-log message of " + std::to_string(len) +
                 " bytes exceeds the limit of " + std::to_string(maxMessageSize_) +
                 ": the stream's framing is lost");
        throw AttrLogRecordException(closeReason_);
      }
      if (avail - Out::frameHeaderSize >= len) {
        body_ = consumed_ + Out::frameHeaderSize;
        size_ = limit_ = len;
        pos_ = 0;
        consumed_ = body_ + len;
        open_ = true;
        ++messagesReceived_;
        return true;
      }
    }
    if (fetchBytes()) continue;
    if (endOfInput_ && avail > 0) {
      consumed_ = held_ = buf_.size();
      ++messagesMalformed_;
      throw AttrLogRecordException("attribute-log input ended inside a message, after " +
                                   std::to_string(avail) + " bytes of its frame");
    }
    return false;
  }
}

void In::fail(const std::string& what) {
  if (open_ && !failed_) {
    failed_ = true;
    ++messagesMalformed_;
  }
  throw AttrLogRecordException("attribute-log record: " + what);
}

std::string In::where() const {
  return "at byte " + std::to_string(pos_) + " of a " + std::to_string(size_) + "-byte message";
}

void In::readable(ItemTag tag) {
  if (!open_) fail(std::string(itemTagName(tag)) + " read outside a message");
  if (failed_) {
    fail(std::string(itemTagName(tag)) + " read from a message abandoned after an error");
  }
  if (pos_ >= limit_) {
    fail(std::string("expected ") + itemTagName(tag) + " " + where() +
         (limit_ < size_ ? ", at the end of the size limit" : ", at its end"));
  }
  const auto found = static_cast<ItemTag>(buf_[body_ + pos_]);
  if (found != tag) {
    const bool known = found != ItemTag::none && found <= ItemTag::slice;
    fail(std::string("expected ") + itemTagName(tag) + " " + where() + ", found " +
         (known ? itemTagName(found) : "an unknown item") + " (tag " +
         byteText(static_cast<unsigned>(found)) + ")");
  }
}

void In::runsPast(ItemTag tag, std::size_t bytes) {
  fail(std::string(itemTagName(tag)) + " of " + std::to_string(bytes) + " bytes " + where() +
       " runs past the end" + (limit_ < size_ ? " of the size limit" : ""));
}

const std::uint8_t* In::item(ItemTag tag, std::size_t payload) {
  readable(tag);
  if (payload > limit_ - pos_ - 1) runsPast(tag, 1 + payload);
  const std::uint8_t* p = buf_.data() + body_ + pos_ + 1;
  pos_ += 1 + payload;
  return p;
}

const std::uint8_t* In::sized(ItemTag tag, std::size_t head, std::size_t& n) {
  readable(tag);
  const std::size_t left = limit_ - pos_ - 1;
  if (head + 4 > left) runsPast(tag, 1 + head + 4);
  const std::uint8_t* p = buf_.data() + body_ + pos_ + 1;
  n = get32(p + head);
  if (n > left - head - 4) runsPast(tag, 1 + head + 4 + n);
  pos_ += 1 + head + 4 + n;
  return p;
}

void In::badByte(ItemTag tag, std::size_t itemSize, const char* field, unsigned b) {
  pos_ -= itemSize;
  fail(std::string("bad ") + field + " byte " + byteText(b) + " in " + itemTagName(tag) + " " +
       where());
}

void In::positionIs(std::size_t p) {
  if (!open_) fail("read position set outside a message");
  if (p > limit_) {
    fail("read position " + std::to_string(p) + " lies beyond byte " + std::to_string(limit_) +
         " of a " + std::to_string(size_) + "-byte message");
  }
  pos_ = p;
}

void In::nextBytes(std::ptrdiff_t n) {
  if (!open_) fail("bytes skipped outside a message");
  if (failed_) fail("bytes skipped in a message abandoned after an error");
  if (n < 0) {
    const std::size_t back = static_cast<std::size_t>(-(n + 1)) + 1;
    if (back > pos_)
      fail("move back of " + std::to_string(back) + " bytes " + where() + " leaves the message");
    pos_ -= back;
    return;
  }
  const auto ahead = static_cast<std::size_t>(n);
  if (ahead > limit_ - pos_) {
    fail("skip of " + std::to_string(ahead) + " bytes " + where() + " runs past the end" +
         (limit_ < size_ ? " of the size limit" : ""));
  }
  pos_ += ahead;
}

void In::lastEntityIdIs(EntityId id) {
  if (!open_ || lastIdAt_ == noPosition) {
    throw InternalException("attribute-log input: no entity id read in this message to rewrite");
  }
  // The item is the one read: its tag is still in place and its 8 bytes lie inside.
  put64(buf_.data() + body_ + lastIdAt_ + 1, id);
}

ItemTag In::nextItemTag() const noexcept {
  if (!open_ || failed_ || pos_ >= limit_) return ItemTag::none;
  return static_cast<ItemTag>(buf_[body_ + pos_]);
}

MsgHeader In::nextHeader() {
  const std::uint8_t* p = item(ItemTag::header, headerPayload);
  if (p[12] > 1) badByte(ItemTag::header, 1 + headerPayload, "bool", p[12]);
  if (p[21] > 1) badByte(ItemTag::header, 1 + headerPayload, "bool", p[21]);
  MsgHeader h;
  h.entityId = get64(p);
  h.attributeId = static_cast<AttributeId>(get32(p + 8));
  h.hasSize = p[12] != 0;
  h.options = get32(p + 13);
  h.kind = get32(p + 17);
  h.urgent = p[21] != 0;
  return h;
}

In::TransactToken In::nextToken() { return static_cast<TransactToken>(item(ItemTag::token, 1)[0]); }

void In::expectToken(TransactToken t) {
  const TransactToken found = nextToken();
  if (found != t) {
    pos_ -= tokenItemSize;
    fail("expected token " + std::to_string(static_cast<unsigned>(t)) + " " + where() +
         ", found token " + std::to_string(static_cast<unsigned>(found)));
  }
}

PayloadSection In::nextPayloadSection() {
  const std::uint8_t b = item(ItemTag::section, 1)[0];
  if (b != 1 && b != 3 && b != 4) badByte(ItemTag::section, 2, "section", b);
  return static_cast<PayloadSection>(b);
}

bool In::nextbool() {
  const std::uint8_t b = item(ItemTag::boolean, 1)[0];
  if (b > 1) badByte(ItemTag::boolean, 2, "bool", b);
  return b != 0;
}

Seconds In::nextSeconds() { return std::bit_cast<double>(get64(item(ItemTag::float64, 8))); }

int In::nextint() { return static_cast<int>(get32(item(ItemTag::int32, 4))); }

std::uint16_t In::nextU16() { return get16(item(ItemTag::uint16, 2)); }

std::uint32_t In::nextU32() { return get32(item(ItemTag::uint32, 4)); }

std::uint64_t In::nextU64() { return get64(item(ItemTag::uint64, 8)); }

TypeId In::nextTypeId() { return get32(item(ItemTag::typeId, 4)); }

EntityId In::nextEntityId() {
  const ItemTag tag = nextItemTag() == ItemTag::uint64 ? ItemTag::uint64 : ItemTag::entityId;
  const std::size_t at = pos_;
  const EntityId id = get64(item(tag, 8));
  lastIdAt_ = at;
  return id;
}

TransactionMarker In::nextTransactionMarker() {
  const std::uint32_t type = get32(item(ItemTag::uint32, 4));
  if (type > 2) {
    pos_ -= 5;
    fail("transaction type " + std::to_string(type) + " " + where() + " is not 0, 1 or 2");
  }
  return TransactionMarker{static_cast<std::uint8_t>(type), get32(item(ItemTag::uint32, 4))};
}

String8 In::nextString() {
  std::size_t n = 0;
  const std::uint8_t* p = sized(ItemTag::string, 0, n);
  return String8(reinterpret_cast<const char*>(p + 4), n);
}

TextSlice In::nextTextSlice() {
  std::size_t n = 0;
  const std::uint8_t* p = sized(ItemTag::slice, 1, n);
  if (p[0] > 1) badByte(ItemTag::slice, 1 + 1 + 4 + n, "last-slice", p[0]);
  return TextSlice{String8(reinterpret_cast<const char*>(p + 5), n), p[0] == 1};
}

Ptr<Entity> In::nextEntity() {
  const EntityId id = nextEntityId();
  if (id == 0) return Ptr<Entity>();
  Ptr<Entity> e = entity(id);
  if (!e) {
    throw AttrLogEntityException("attribute-log entity id " + std::to_string(id) +
                                 " names no entity on this connection");
  }
  return e;
}

void In::entityIs(EntityId id, const Ptr<Entity>& e) {
  if (id == 0) throw RangeException("entity id 0 stands for a null reference");
  if (e) {
    entities_[id] = e;
  } else {
    entities_.erase(id);
  }
}

Ptr<Entity> In::entity(EntityId id) const {
  if (id == 0) return Ptr<Entity>();
  if (Ptr<Demuxer> d = demuxFor(this)) {
    if (Ptr<Entity> e = d->entity(id)) return e;
  }
  auto it = entities_.find(id);
  return it == entities_.end() ? Ptr<Entity>() : it->second;
}

}  // namespace NboAttrLog

ConnectionInSizeAnchor::ConnectionInSizeAnchor(NboAttrLog::In* in, std::size_t size) noexcept
    : in_(in), previous_(in ? in->limit_ : 0), message_(in ? in->messagesReceived_ : 0) {
  if (!in_ || !in_->open_) return;
  const std::size_t left = in_->limit_ - in_->pos_;
  in_->limit_ = in_->pos_ + std::min(size, left);
}

ConnectionInSizeAnchor::~ConnectionInSizeAnchor() {
  if (in_ && in_->open_ && in_->messagesReceived_ == message_) in_->limit_ = previous_;
}

}  // namespace Vek
