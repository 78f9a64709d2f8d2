/*
 * Decodes a byte stream of length-prefixed messages into typed items. bytesAppend adds input to
 * one buffer, nextMessage opens the next whole frame in it, and the item readers then move pos_
 * through the body while they check tags and bounds. Fast paths take the common forms and leave
 * the rest to the checked methods, which also raise the errors. A bad item abandons its message
 * alone, whereas lost framing breaks the whole input. String views point into the buffer, so they
 * last until it next changes.
 */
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

static_assert(Out::standardMaxMessageSize >= 127, "recordSpan_ starts at its most");

// The common header at p (3 readable bytes at least, `left` in all): no options and
// kind, not both tokens, a one-byte entity id and the attribute id of commonAttributeId.
// Its size with h set, or 0 for any other header, which takes the general path.
[[gnu::always_inline]] inline std::size_t commonHeader(const std::uint8_t* p, std::size_t left,
                                                       MsgHeader& h) noexcept {
  const unsigned f = p[0];
  // A byte below 0x80 ends its varint, so p[1] is then the whole entity id, 0 to 127. A larger
  // byte would go on into the next one and shift the attribute id.
  if ((f & (headerMarkMask | headerExtra)) != headerMark ||
      (f & (headerRecord | headerMarker)) == (headerRecord | headerMarker) || p[1] >= 0x80) {
    return 0;
  }
  std::uint32_t attribute = 0;
  const std::size_t n = commonAttributeId(p, left, attribute);
  if (n == 0) return 0;
  h.entityId = p[1];
  h.attributeId = static_cast<AttributeId>(attribute);
  h.hasSize = f & headerHasSize;
  h.options = 0;
  h.kind = 0;
  h.urgent = f & headerUrgent;
  return n;
}

std::string byteText(unsigned b) {
  static const char digits[] = "0123456789abcdef";
  return std::string("0x") + digits[(b >> 4) & 0xf] + digits[b & 0xf];
}

}  // namespace

In::In() = default;
In::~In() = default;

void In::bytesAppend(const void* data, std::size_t n) {
  // A broken input has lost its frame boundaries, so further bytes could not be split into
  // messages and are ignored.
  if (!n || broken_) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + n);
  recordEndIs();
}

// The base class has no source to draw on. nextMessageChecked calls this when no whole frame is
// buffered and looks at the buffer again after true, so an override that returns true without
// adding bytes or changing the state would keep that loop running.
bool In::fetchBytes() { return false; }

// Closes the current message. held_ marks the first byte that must stay in the buffer; moving it
// up to consumed_ lets compact() discard the frame just finished.
void In::release() noexcept {
  open_ = false;
  failed_ = false;
  held_ = consumed_;
  body_ = size_ = pos_ = limit_ = readLimit_ = 0;
  lastIdAt_ = tokenAt_ = noPosition;
  anchors_ = 0;
  headerToken_ = 0;
  headerTokenRead_ = endTokenRead_ = false;
}

void In::brokenIs(const std::string& reason) {
  if (broken_) return;
  broken_ = true;
  recordSpanIs();
  brokenReason_ = reason;
}

// Throws once for a broken stream: broken_ is set by then, so later calls of nextMessage return
// false instead of throwing again. The swap gives the buffer's memory back as well as its bytes.
void In::framingFailed(const std::string& what) {
  brokenIs(what + "; the rest of the input is discarded");
  std::vector<std::uint8_t>().swap(buf_);
  held_ = consumed_ = 0;
  recordEndIs();
  ++messagesMalformed_;
  throw AttrLogRecordException(brokenReason_);
}

// Empties the buffer when everything in it is released, and otherwise moves the front out once
// held_ is large enough to be worth the copy. consumed_ drops by the same amount to keep naming
// the same byte: held_ 100 and consumed_ 140 become 0 and 40.
void In::compact() noexcept {
  if (held_ == buf_.size()) {
    buf_.clear();
    held_ = consumed_ = 0;
  } else if (held_ >= compactFrom()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(held_));
    consumed_ -= held_;
    held_ = 0;
  }
  recordEndIs();
}

bool In::nextMessage() {
  // A whole frame of at most 127 bytes in the buffer, with no compaction due: the state
  // that release() and frameOpen() leave, set at once.
  const std::size_t at = consumed_;
  const std::size_t avail = buf_.size() - at;
  if (!broken_ && avail != 0 && at < compactFrom()) {
    const std::size_t len = buf_[at];
    // One comparison accepts lengths 1 to 127, since 0 wraps round to the largest value and fails.
    // Such a byte is a complete length varint. The last test is strict because avail includes the
    // length byte: a body of 5 needs 6 bytes.
    if (len - 1 < 0x7f && len <= maxMessageSize_ && len < avail) {
      held_ = at;
      body_ = at + 1;
      size_ = limit_ = readLimit_ = len;
      pos_ = 0;
      consumed_ = at + 1 + len;
      lastIdAt_ = tokenAt_ = noPosition;
      anchors_ = 0;
      headerToken_ = 0;
      headerTokenRead_ = endTokenRead_ = false;
      open_ = true;
      failed_ = false;
      ++messagesReceived_;
      return true;
    }
  }
  release();
  return nextMessageChecked();
}

// prefix is the size of the length varint: with consumed_ 10, a prefix of 2 and a length of 300,
// body_ becomes 12 and consumed_ 312. As consumed_ passes the frame at once, the next message is
// found however little of this one gets read. The remaining state of a message must have been
// reset by release().
void In::frameOpen(std::size_t prefix, std::size_t len) noexcept {
  body_ = consumed_ + prefix;
  size_ = limit_ = len;
  pos_ = 0;
  consumed_ = body_ + len;
  open_ = true;
  readLimitIs();
  ++messagesReceived_;
}

bool In::nextMessageChecked() {
  // Each round starts from the buffer afresh, because fetchBytes may have added to it or broken
  // the input.
  for (;;) {
    if (broken_) {
      std::vector<std::uint8_t>().swap(buf_);
      held_ = consumed_ = 0;
      recordEndIs();
      return false;
    }
    // The consumed front goes once everything is read or it has grown large.
    if (held_ != 0 && (held_ == buf_.size() || held_ >= compactThreshold)) compact();
    const std::size_t avail = buf_.size() - consumed_;
    if (avail > 0) {
      const std::uint8_t* p = buf_.data() + consumed_;
      if (p[0] == 0) {
        framingFailed(
            "attribute-log frame of length 0: not a stream of this encoding (a frame "
            "length of 0 is what a fixed-width length of the former framing begins with)");
      }
      std::uint64_t len = 0;
      std::size_t n = 0;
      const VarintResult r = getVarint(p, avail, 0xffffffffu, len, n);
      if (r == VarintResult::bad) {
        framingFailed("attribute-log frame length is not a varint of at most 32 bits (byte " +
                      byteText(p[0]) + ")");
      }
      // A length that is cut short is no error yet: neither of the next two tests holds, and more
      // input is asked for.
      if (r == VarintResult::ok && len > maxMessageSize_) {
        // No later byte can be trusted to start a frame.
        framingFailed("attribute-log message of " + std::to_string(len) +
                      " bytes exceeds the limit of " + std::to_string(maxMessageSize_) +
                      ": the stream's framing is lost");
      }
      if (r == VarintResult::ok && avail - n >= len) {
        frameOpen(n, static_cast<std::size_t>(len));
        return true;
      }
    }
    if (fetchBytes()) continue;
    if (endOfInput_ && avail > 0) {
      // Everything is marked as consumed before the throw, so the next call finds no leftover
      // bytes and does not report the same cut message twice.
      consumed_ = held_ = buf_.size();
      ++messagesMalformed_;
      throw AttrLogRecordException("attribute-log input ended inside a message, after " +
                                   std::to_string(avail) + " bytes of its frame");
    }
    return false;
  }
}

// Counts a message as malformed once, however many reads fail in it afterwards. With readLimit_ at
// 0 no position lies below that limit. Outside a message it throws without counting.
void In::fail(const std::string& what) {
  if (open_ && !failed_) {
    failed_ = true;
    readLimit_ = 0;
    ++messagesMalformed_;
  }
  throw AttrLogRecordException("attribute-log record: " + what);
}

std::string In::where() const {
  return "at byte " + std::to_string(pos_) + " of a " + std::to_string(size_) + "-byte message";
}

// Works out why no item of this tag can be read here, and throws on every path. The order of the
// tests matters: the buffer is looked at last, once the message is known to be open and pos_ to
// lie below limit_. An implied token is reported before that, as it has no byte of its own.
void In::unreadable(ItemTag tag) {
  if (!open_) fail(std::string(itemTagName(tag)) + " read outside a message");
  if (failed_) {
    fail(std::string(itemTagName(tag)) + " read from a message abandoned after an error");
  }
  if (pos_ == tokenAt_ && !headerTokenRead_) {
    fail(std::string("expected ") + itemTagName(tag) + " " + where() + ", found token " +
         std::to_string(headerToken_) + " (implied by the header)");
  }
  if (pos_ >= limit_) {
    fail(std::string("expected ") + itemTagName(tag) + " " + where() +
         (limit_ < size_ ? ", at the end of the size limit" : ", at its end"));
  }
  const std::uint8_t b = buf_[body_ + pos_];
  const ItemTag found = isHeaderByte(b) ? ItemTag::header : static_cast<ItemTag>(b);
  if (found != tag) {
    const bool known =
        found == ItemTag::header || (found >= ItemTag::token && found <= ItemTag::slice);
    fail(std::string("expected ") + itemTagName(tag) + " " + where() + ", found " +
         (known ? itemTagName(found) : "an unknown item") + " (tag " + byteText(b) + ")");
  }
  throw InternalException("attribute-log input: a readable item taken for an unreadable one");
}

std::uint64_t In::varint(ItemTag tag, std::uint64_t maxValue) {
  readable(tag);
  std::uint64_t v = 0;
  std::size_t n = 0;
  switch (getVarint(buf_.data() + body_ + pos_ + 1, limit_ - pos_ - 1, maxValue, v, n)) {
    case VarintResult::ok:
      pos_ += 1 + n;
      return v;
    case VarintResult::short_:
      // A cut varint has no known size, so the error names one byte more than is left, the least
      // the item could take. runsPast throws, so control does not fall into the next case.
      runsPast(tag, limit_ - pos_ + 1);
    case VarintResult::bad:
      break;
  }
  fail(std::string("bad varint in ") + itemTagName(tag) + " " + where() +
       ": longer than needed or above " + std::to_string(maxValue));
}

// Gives the token due at pos_ that takes no bytes, or 0 if there is none: first the one from the
// header's flags, then the end token when the body is used up. The end is measured against size_,
// so reaching a lowered limit_ does not end the message.
std::uint8_t In::impliedToken() const noexcept {
  if (!open_ || failed_) return 0;
  if (pos_ == tokenAt_ && !headerTokenRead_) return headerToken_;
  if (pos_ == size_ && anchors_ == 0 && !endTokenRead_)
    return static_cast<std::uint8_t>(TransactToken::end);
  return 0;
}

void In::runsPast(ItemTag tag, std::size_t bytes) {
  fail(std::string(itemTagName(tag)) + " of " + std::to_string(bytes) + " bytes " + where() +
       " runs past the end" + (limit_ < size_ ? " of the size limit" : ""));
}

const std::uint8_t* In::itemChecked(ItemTag tag, std::size_t payload) {
  readable(tag);
  // Relies on readable() having found the tag below limit_, so that the subtraction cannot wrap.
  // With 5 bytes left, tag included, a payload of 4 is the largest that fits.
  if (payload > limit_ - pos_ - 1) runsPast(tag, 1 + payload);
  const std::uint8_t* p = buf_.data() + body_ + pos_ + 1;
  pos_ += 1 + payload;
  return p;
}

// Reads an item made of a tag, `head` fixed bytes, a length varint and that many bytes. It returns
// the fixed bytes and sets n and bytes to the rest. A slice of 3 bytes has a head of 1 and moves
// pos_ by 1 + 1 + 1 + 3 = 6. pos_ moves after all checks, so errors name the item's start.
const std::uint8_t* In::sized(ItemTag tag, std::size_t head, std::size_t& n,
                              const std::uint8_t*& bytes) {
  readable(tag);
  const std::size_t left = limit_ - pos_ - 1;
  if (head + 1 > left) runsPast(tag, 1 + head + 1);
  const std::uint8_t* p = buf_.data() + body_ + pos_ + 1;
  std::uint64_t v = 0;
  std::size_t vn = 0;
  switch (getVarint(p + head, left - head, 0xffffffffu, v, vn)) {
    case VarintResult::ok:
      break;
    case VarintResult::short_:
      runsPast(tag, 1 + left);
    case VarintResult::bad:
      fail(std::string("bad length varint in ") + itemTagName(tag) + " " + where());
  }
  if (v > left - head - vn) runsPast(tag, 1 + head + vn + static_cast<std::size_t>(v));
  n = static_cast<std::size_t>(v);
  bytes = p + head + vn;
  pos_ += 1 + head + vn + n;
  return p;
}

void In::badByte(ItemTag tag, std::size_t itemSize, const char* field, unsigned b) {
  // The item has been read by now, so pos_ goes back over all of it, tag included, for the error
  // to name its first byte.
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
  // Going back before the header's token makes it due again. A position equal to tokenAt_ leaves
  // its state alone, because the token takes no bytes and is at that position both before and
  // after it is read. Likewise, leaving the end of the message makes the implied end token due
  // again.
  if (p < tokenAt_) {
    headerTokenRead_ = false;
    readLimitIs();
  }
  if (p < size_) endTokenRead_ = false;
  pos_ = p;
}

void In::nextBytes(std::ptrdiff_t n) {
  if (!open_) fail("bytes skipped outside a message");
  if (failed_) fail("bytes skipped in a message abandoned after an error");
  if (n < 0) {
    // Adding 1 before the negation avoids overflow for the smallest ptrdiff_t, whose magnitude has
    // no signed form. For -5 this gives 4 + 1 = 5.
    const std::size_t back = static_cast<std::size_t>(-(n + 1)) + 1;
    if (back > pos_)
      fail("move back of " + std::to_string(back) + " bytes " + where() + " leaves the message");
    positionIs(pos_ - back);
    return;
  }
  const auto ahead = static_cast<std::size_t>(n);
  if (ahead > limit_ - pos_) {
    fail("skip of " + std::to_string(ahead) + " bytes " + where() + " runs past the end" +
         (limit_ < size_ ? " of the size limit" : ""));
  }
  pos_ += ahead;
}

// Overwrites the id in the buffer itself, so a reader that moves back over the item gets the new
// one.
void In::lastEntityIdIs(EntityId id) {
  if (!open_ || lastIdAt_ == noPosition) {
    throw InternalException("attribute-log input: no entity id read in this message to rewrite");
  }
  // The item is the one read: its tag is still in place and its 8 bytes lie inside.
  put64(buf_.data() + body_ + lastIdAt_ + 1, id);
}

ItemTag In::nextItemTag() const noexcept {
  if (impliedTokenDue()) return ItemTag::token;
  if (!open_ || failed_ || pos_ >= limit_) return ItemTag::none;
  const std::uint8_t b = buf_[body_ + pos_];
  return isHeaderByte(b) ? ItemTag::header : static_cast<ItemTag>(b);
}

MsgHeader In::nextHeader() {
  MsgHeader h;
  // Three bytes make the shortest header: flags, a one-byte entity id and a one-byte attribute id.
  if (atItem() && limit_ - pos_ >= 3) {
    const std::uint8_t* p = buf_.data() + body_ + pos_;
    if (const std::size_t n = commonHeader(p, limit_ - pos_, h)) {
      pos_ += n;
      headerTokenIs(p[0]);
      return h;
    }
  }
  return nextHeaderChecked();
}

In::TransactToken In::nextHeaderAndToken(MsgHeader& h) {
  if (atItem() && limit_ - pos_ >= 3) {
    const std::uint8_t* p = buf_.data() + body_ + pos_;
    // The header's token is the one its flags imply: 1 for headerRecord, 2 for headerMarker.
    static_assert(headerRecord == 0x10 && headerMarker == 0x20 &&
                  static_cast<unsigned>(TransactToken::begin) == 1 &&
                  static_cast<unsigned>(TransactToken::marker) == 2);
    // Moves the two token flags down to bits 0 and 1. Both flags together give 3, which
    // commonHeader refuses; 0 means that the header implies no token, and the general path looks
    // for one behind it.
    const auto token = static_cast<std::uint8_t>((p[0] >> 4) & 3u);
    if (token != 0) {
      if (const std::size_t n = commonHeader(p, limit_ - pos_, h)) {
        pos_ += n;
        headerToken_ = token;
        tokenAt_ = pos_;
        // The token counts as read at once, which leaves pos_ at the first item after the header,
        // as nextHeader followed by nextToken would.
        headerTokenRead_ = true;
        readLimit_ = limit_;
        return static_cast<TransactToken>(token);
      }
    }
  }
  return nextHeaderAndTokenChecked(h);
}

In::TransactToken In::nextHeaderAndTokenChecked(MsgHeader& h) {
  h = nextHeader();
  return nextToken();
}

// Reads any form of header, one varint after another. pos_ stays at the first byte until all
// fields have passed, so each error names the header's start. Values that could be written in two
// ways are held to one: overlong varints, a negative 0, and options and kind carried as zeros are
// refused.
MsgHeader In::nextHeaderChecked() {
  readable(ItemTag::header);
  const std::uint8_t* p = buf_.data() + body_ + pos_;
  const std::size_t left = limit_ - pos_;
  const std::uint8_t flags = p[0];
  if ((flags & headerRecord) && (flags & headerMarker)) {
    fail("bad header flags " + byteText(flags) + " " + where() + ": both tokens 1 and 2");
  }
  std::size_t at = 1;
  std::uint64_t v = 0;
  std::size_t n = 0;
  VarintResult r = getVarint(p + at, left - at, ~std::uint64_t{0}, v, n);
  if (r != VarintResult::ok)
    badHeaderField("entity id", r == VarintResult::short_, ~std::uint64_t{0});
  at += n;
  MsgHeader h;
  h.entityId = v;
  const bool negative = flags & headerNegative;
  // The sign is a flag and the varint holds the magnitude. The lowest id, -2147483648, has the
  // magnitude 0x80000000, one more than the highest positive id.
  const std::uint32_t most = negative ? 0x80000000u : 0x7fffffffu;
  r = getVarint(p + at, left - at, most, v, n);
  if (r != VarintResult::ok) badHeaderField("attribute id", r == VarintResult::short_, most);
  at += n;
  const auto magnitude = static_cast<std::uint32_t>(v);
  if (negative && magnitude == 0) fail("bad header attribute id " + where() + ": negative 0");
  // The negation is unsigned because 0x80000000 cannot be negated as an int. A magnitude of 5
  // becomes 0xfffffffb, which is -5.
  h.attributeId = static_cast<AttributeId>(negative ? 0u - magnitude : magnitude);
  h.hasSize = flags & headerHasSize;
  h.urgent = flags & headerUrgent;
  if (flags & headerExtra) {
    r = getVarint(p + at, left - at, 0xffffffffu, v, n);
    if (r != VarintResult::ok) badHeaderField("options", r == VarintResult::short_, 0xffffffffu);
    at += n;
    h.options = static_cast<std::uint32_t>(v);
    r = getVarint(p + at, left - at, 0xffffffffu, v, n);
    if (r != VarintResult::ok) badHeaderField("kind", r == VarintResult::short_, 0xffffffffu);
    at += n;
    h.kind = static_cast<std::uint32_t>(v);
    if (h.options == 0 && h.kind == 0) {
      fail("bad header " + where() + ": options and kind are carried but both 0");
    }
  }
  pos_ += at;
  headerTokenIs(flags);
  return h;
}

// An implied token shares its position with the item that follows the header, so tokenAt_ and
// headerTokenRead_ together tell which of the two is due.
void In::headerTokenIs(std::uint8_t flags) noexcept {
  headerToken_ = (flags & headerRecord)   ? static_cast<std::uint8_t>(TransactToken::begin)
                 : (flags & headerMarker) ? static_cast<std::uint8_t>(TransactToken::marker)
                                          : 0;
  tokenAt_ = headerToken_ ? pos_ : noPosition;
  headerTokenRead_ = false;
  readLimitIs();
}

void In::badHeaderField(const char* name, bool cut, std::uint64_t maxValue) {
  if (cut) runsPast(ItemTag::header, limit_ - pos_);
  fail(std::string("bad header ") + name + " " + where() +
       ": its varint is longer than needed or above " + std::to_string(maxValue));
}

// Implied tokens come first and leave pos_ where it is. The implied end is given once: a second
// read at the end falls through to item(), finds no bytes and fails. A written token has its value
// in the byte after the tag.
In::TransactToken In::nextTokenChecked() {
  if (open_ && !failed_) {
    if (pos_ == tokenAt_ && !headerTokenRead_) {
      headerTokenRead_ = true;
      readLimit_ = limit_;
      return static_cast<TransactToken>(headerToken_);
    }
    if (pos_ == size_ && anchors_ == 0 && !endTokenRead_) {
      endTokenRead_ = true;
      return TransactToken::end;
    }
  }
  return static_cast<TransactToken>(item(ItemTag::token, 1)[0]);
}

void In::expectToken(TransactToken t) {
  const std::size_t at = pos_;
  const TransactToken found = nextToken();
  if (found != t) {
    // Back to the token's start, which is what where() reports.
    pos_ = at;
    fail("expected token " + std::to_string(static_cast<unsigned>(t)) + " " + where() +
         ", found token " + std::to_string(static_cast<unsigned>(found)));
  }
}

PayloadSection In::nextPayloadSection() {
  const std::uint8_t b = item(ItemTag::section, 1)[0];
  if (b != 1 && b != 3 && b != 4) badByte(ItemTag::section, 2, "section", b);
  return static_cast<PayloadSection>(b);
}

int In::nextint() { return static_cast<int>(get32(item(ItemTag::int32, 4))); }

std::uint16_t In::nextU16() { return get16(item(ItemTag::uint16, 2)); }

std::uint32_t In::nextU32Checked() {
  return static_cast<std::uint32_t>(varint(ItemTag::uint32, 0xffffffffu));
}

std::uint64_t In::nextU64() { return get64(item(ItemTag::uint64, 8)); }

TypeId In::nextTypeId() { return get32(item(ItemTag::typeId, 4)); }

// Takes an id written as a plain uint64 as well as a tagged entity id. Both have 8 bytes after the
// tag, so lastEntityIdIs can rewrite either. lastIdAt_ changes after the read has succeeded, so a
// failed read does not leave it at an unread item.
EntityId In::nextEntityId() {
  const ItemTag tag = nextItemTag() == ItemTag::uint64 ? ItemTag::uint64 : ItemTag::entityId;
  const std::size_t at = pos_;
  const EntityId id = get64(item(tag, 8));
  lastIdAt_ = at;
  return id;
}

TransactionMarker In::nextTransactionMarker() {
  const std::size_t at = pos_;
  const std::uint32_t type = nextU32();
  if (type > 2) {
    pos_ = at;
    fail("transaction type " + std::to_string(type) + " " + where() + " is not 0, 1 or 2");
  }
  return TransactionMarker{static_cast<std::uint8_t>(type), nextU32()};
}

String8 In::nextString() {
  const std::string_view s = nextStringView();
  return String8(s.data(), s.size());
}

std::string_view In::nextStringViewChecked() {
  std::size_t n = 0;
  const std::uint8_t* bytes = nullptr;
  sized(ItemTag::string, 0, n, bytes);
  return std::string_view(reinterpret_cast<const char*>(bytes), n);
}

TextSlice In::nextTextSlice() {
  std::size_t n = 0;
  const std::uint8_t* bytes = nullptr;
  const std::size_t at = pos_;
  const std::uint8_t* p = sized(ItemTag::slice, 1, n, bytes);
  if (p[0] > 1) badByte(ItemTag::slice, pos_ - at, "last-slice", p[0]);
  return TextSlice{String8(reinterpret_cast<const char*>(bytes), n), p[0] == 1};
}

// Id 0 is a null reference and gives a null pointer. An unknown id throws without going through
// fail(), so the message stays readable behind the id.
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
  // The demuxer is asked first, so an id known to both gives its entity and not the one in
  // entities_.
  if (Ptr<Demuxer> d = demuxFor(this)) {
    if (Ptr<Entity> e = d->entity(id)) return e;
  }
  auto it = entities_.find(id);
  return it == entities_.end() ? Ptr<Entity>() : it->second;
}

}  // namespace NboAttrLog

// Here rather than beside the dispatch, which would otherwise test for this form at every
// record before its call.
void Entity::VekNboAttrLogSa::handleAttrRecord(NboAttrLog::In&, AttributeId id, unsigned size) {
  handleAttrDeserialization(id, 0, size, Ptr<NboAttrLog::In>());
}

}  // namespace Vek
