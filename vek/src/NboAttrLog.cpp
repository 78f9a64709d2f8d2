/*
 * Writes and reads attribute-log messages as frames: a header holding the body's length, then
 * items made of a tag byte and a payload, with numbers in big-endian order. Out gathers one
 * message in buf_, from nextHeaderIs to the end token, which fills in the length and passes the
 * frame to handleFrame; the subclasses append it to a string, feed it to an In or write it to a
 * descriptor. In buffers incoming bytes, opens one complete frame per nextMessage, and its typed
 * readers check tag and bounds before they move on. ConnectionInSizeAnchor narrows the readable
 * part of the open message for a scope.
 */
#include <Vek/NboAttrLog.h>

#include <Vek/Channel/Demuxer.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Vek {

Connection::Out::~Out() = default;

namespace NboAttrLog {

static_assert(sizeof(unsigned) == 4 && sizeof(unsigned long) == 8 &&
                  sizeof(unsigned long long) == 8,
              "the writers map unsigned to u32 and unsigned long (long) to u64");

namespace {

// Entity id 8, attribute id 4, hasSize 1, options 4, kind 4 and urgent 1 byte, without the tag.
constexpr std::size_t headerPayload = 22;
// The tag and the token's byte; grow() holds this much back for the closing token.
constexpr std::size_t tokenItemSize = 2;
// Frames of at most this many bytes are read from a descriptor at a time.
constexpr std::size_t readChunk = 65536;
// Consumed bytes at the front of an input's buffer are dropped once there are this many.
constexpr std::size_t compactThreshold = 65536;

// The most significant byte goes first on every host: 0x1234 is stored as 12 34.
void put16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Fills from the last byte backwards, taking the lowest eight bits each time.
void put32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

void put64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

std::uint16_t get16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Shifts in one byte at a time, so 00 00 01 02 gives 258.
std::uint32_t get32(const std::uint8_t* p) noexcept {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t get64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::string byteText(unsigned b) {
  static const char digits[] = "0123456789abcdef";
  return std::string("0x") + digits[(b >> 4) & 0xf] + digits[b & 0xf];
}

std::string errnoText(int e) { return std::strerror(e); }

}  // namespace

// A tag cast from an input byte may match no enumerator; it then falls out of the switch to
// "unknown".
const char* itemTagName(ItemTag tag) noexcept {
  switch (tag) {
    case ItemTag::none:
      return "nothing";
    case ItemTag::header:
      return "header";
    case ItemTag::token:
      return "token";
    case ItemTag::boolean:
      return "bool";
    case ItemTag::float64:
      return "double";
    case ItemTag::int32:
      return "int";
    case ItemTag::uint32:
      return "u32";
    case ItemTag::uint64:
      return "u64";
    case ItemTag::string:
      return "string";
    case ItemTag::typeId:
      return "TypeId";
    case ItemTag::entityId:
      return "EntityId";
    case ItemTag::uint16:
      return "u16";
    case ItemTag::section:
      return "section";
    case ItemTag::slice:
      return "text slice";
  }
  return "unknown";
}

// ---- Out ----

Out::Out() = default;
Out::~Out() = default;

std::size_t Out::maxMessageSize() const { return standardMaxMessageSize; }

// Measures against capacity_, whereas grow() enforces maxMessageSize(). A message already past the
// capacity gives 0 rather than a wrapped difference.
std::size_t Out::freeBytes() const {
  const std::size_t used = messageSize();
  return used >= capacity_ ? 0 : capacity_ - used;
}

// Abandons the message being built; further items throw until nextHeaderIs starts a new one.
void Out::drop() noexcept {
  open_ = false;
  buf_.clear();
  ++messagesDropped_;
}

// Appends the tag and n zero bytes and returns where the payload goes; the pointer holds only
// until buf_ next changes. An item that does not fit drops the whole message before the throw.
// With a limit of 100 and a body of 90, n = 7 fits (1 + 7 + 2 = 10) and n = 8 does not.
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
  // The first test keeps max - body from wrapping around in the second.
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

// A message still open is dropped, not sent. The new frame begins with zeros in place of the
// length, which is known only at the end token.
void Out::nextHeaderIs(const MsgHeader& h) {
  if (open_) drop();
  buf_.assign(frameHeaderSize, 0);
  open_ = true;
  std::uint8_t* p = grow(headerPayload, ItemTag::header);
  // These offsets must match those in nextHeader().
  put64(p, h.entityId);
  put32(p + 8, static_cast<std::uint32_t>(h.attributeId));
  p[12] = h.hasSize ? 1 : 0;
  put32(p + 13, h.options);
  put32(p + 17, h.kind);
  p[21] = h.urgent ? 1 : 0;
}

// Rejects an unknown section before writing, so the message stays open and unchanged.
void Out::currentPayloadSectionIs(PayloadSection s) {
  if (s != PayloadSection::type && s != PayloadSection::arguments && s != PayloadSection::entity) {
    throw RangeException("attribute-log payload section " +
                         std::to_string(static_cast<unsigned>(s)) + " is not 1, 3 or 4");
  }
  grow(1, ItemTag::section)[0] = static_cast<std::uint8_t>(s);
}

// Other tokens are plain items; end also closes the message and delivers it.
Out& Out::operator<<(TransactToken t) {
  grow(1, ItemTag::token, t == TransactToken::end)[0] = static_cast<std::uint8_t>(t);
  if (t != TransactToken::end) return *this;
  // The length covers the body alone, not the frame header.
  put32(buf_.data(), static_cast<std::uint32_t>(buf_.size() - frameHeaderSize));
  open_ = false;
  // The frame leaves buf_ and the message is closed before delivery, so handleFrame may start
  // another message on this Out without touching the bytes being sent.
  std::vector<std::uint8_t> frame;
  frame.swap(buf_);
  try {
    handleFrame(frame.data(), frame.size());
  } catch (...) {
    // The message is already closed, so a failed delivery cannot be resumed from here and counts
    // as dropped.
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

Out& Out::operator<<(bool v) {
  grow(1, ItemTag::boolean)[0] = v ? 1 : 0;
  return *this;
}

Out& Out::operator<<(double v) {
  // The bit pattern is sent, so negative zero, infinities and NaN survive.
  put64(grow(8, ItemTag::float64), std::bit_cast<std::uint64_t>(v));
  return *this;
}

Out& Out::operator<<(int v) {
  // Negative values travel as two's complement: -1 is sent as ff ff ff ff.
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
  // An empty view may have a null data pointer, which memcpy does not accept even for zero bytes.
  if (!v.empty()) std::memcpy(p + 4, v.data(), v.size());
  return *this;
}

// Writes as much of the text from the cursor on as the message has room for and advances the
// cursor, so a long text can be spread over several messages. The flag byte is 1 on the slice that
// reaches the end; an empty text gives one empty last slice.
Out& Out::operator<<(TextCursor& c) {
  if (!open_) grow(0, ItemTag::slice);  // throws: no message is open
  const std::string_view text = c.text.view();
  const std::size_t pos = std::min(c.position, text.size());
  const std::size_t rest = text.size() - pos;
  const std::size_t body = messageSize();
  const std::size_t max = maxMessageSize();
  const std::size_t fixed = 1 + 1 + 4 + tokenItemSize;  // grow()'s test, before n
  // Tag 1, flag 1, length 4 and closing token 2 take 8 bytes, so a limit of 100 with a body of 50
  // leaves 42 for text.
  const std::size_t room = max > body + fixed ? max - body - fixed : 0;
  const std::size_t n = std::min(rest, room);
  // An empty slice would leave the cursor where it was, and a caller that repeats until the text
  // is done would make no progress.
  if (n == 0 && rest > 0) {
    drop();
    throw RangeException("attribute-log message of " + std::to_string(body) +
                         " bytes has no room for a text slice within " + std::to_string(max));
  }
  std::uint8_t* p = grow(1 + 4 + n, ItemTag::slice);
  p[0] = pos + n == text.size() ? 1 : 0;
  put32(p + 1, static_cast<std::uint32_t>(n));
  if (n) std::memcpy(p + 5, text.data() + pos, n);
  // Reached only once the slice is in the message; after a throw the cursor is unchanged.
  c.position = pos + n;
  return *this;
}

// ---- In ----

In::In() = default;
In::~In() = default;

// The insertion may move buf_, so pointers from item() and sized() do not outlive it; the offsets
// body_ and pos_ do.
void In::bytesAppend(const void* data, std::size_t n) {
  if (!n) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + n);
}

// The base class has no source of its own and depends on bytesAppend; false means that nothing was
// added.
bool In::fetchBytes() { return false; }

// Ends the open message and gives up its bytes: held_, the front of what must be kept, catches up
// with consumed_. A failure ends here too, so one bad message does not block the next.
void In::release() noexcept {
  open_ = false;
  failed_ = false;
  held_ = consumed_;
  body_ = size_ = pos_ = limit_ = 0;
}

// Drops the bytes before held_. Unless the buffer is used up, it does so only when they are at
// least half of it, so that no more bytes are moved than dropped: 80000 of 150000 are erased,
// 70000 are left for later.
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

// Returns true with a complete frame open, or false when none is available yet; a partial frame
// then stays buffered for the next call. Pointers into the previous message are invalid from here
// on.
bool In::nextMessage() {
  release();
  for (;;) {
    compact();
    const std::size_t avail = buf_.size() - consumed_;
    // The rest of an oversized message is thrown away as it arrives instead of being gathered,
    // which keeps the reader in step with the frame boundaries.
    if (skip_) {
      const std::size_t d = std::min(skip_, avail);
      consumed_ += d;
      held_ = consumed_;
      skip_ -= d;
      if (skip_ == 0) continue;
      if (fetchBytes()) continue;
      return false;
    }
    if (avail >= Out::frameHeaderSize) {
      const std::uint32_t len = get32(buf_.data() + consumed_);
      if (len > maxMessageSize_) {
        // The state is set before the throw so that the next call goes on behind this message. If
        // 300 of 5000 body bytes are here, that call discards them and leaves 4700 in skip_.
        consumed_ += Out::frameHeaderSize;
        held_ = consumed_;
        skip_ = len;
        ++messagesMalformed_;
        throw AttrLogRecordException("attribute-log message of " + std::to_string(len) +
                                     " bytes exceeds the limit of " +
                                     std::to_string(maxMessageSize_));
      }
      if (avail - Out::frameHeaderSize >= len) {
        body_ = consumed_ + Out::frameHeaderSize;
        size_ = limit_ = len;
        pos_ = 0;
        // held_ stays at the start of the frame, so compact() cannot drop the body while it is
        // being read.
        consumed_ = body_ + len;
        open_ = true;
        ++messagesReceived_;
        return true;
      }
    }
    if (fetchBytes()) continue;
    // Input that ends between frames is no error. The leftover bytes are discarded, so they are
    // not reported twice.
    if (endOfInput_ && avail > 0) {
      consumed_ = held_ = buf_.size();
      ++messagesMalformed_;
      throw AttrLogRecordException("attribute-log input ended inside a message, after " +
                                   std::to_string(avail) + " bytes of its frame");
    }
    return false;
  }
}

// Always throws. The first error in an open message marks it failed and counts it; further errors
// in the same message do not add to the count.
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

// Checks that an item with this tag starts at pos_, without moving it. The tag byte is looked at
// only after pos_ is known to lie below limit_, which a ConnectionInSizeAnchor may have set short
// of the message's end.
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

// Steps over an item of fixed size and returns its payload, which stays in buf_ and is valid until
// that changes. readable() has shown that at least the tag byte remains, so the subtraction cannot
// wrap.
const std::uint8_t* In::item(ItemTag tag, std::size_t payload) {
  readable(tag);
  if (payload > limit_ - pos_ - 1) runsPast(tag, 1 + payload);
  const std::uint8_t* p = buf_.data() + body_ + pos_ + 1;
  pos_ += 1 + payload;
  return p;
}

// Reads an item made of head fixed bytes, a four-byte length and that many bytes. It returns the
// start of the fixed bytes, so a string's text is at p + 4 and a slice's at p + 5; pos_ moves only
// if everything fits.
const std::uint8_t* In::sized(ItemTag tag, std::size_t head, std::size_t& n) {
  readable(tag);
  const std::size_t left = limit_ - pos_ - 1;
  if (head + 4 > left) runsPast(tag, 1 + head + 4);
  const std::uint8_t* p = buf_.data() + body_ + pos_ + 1;
  n = get32(p + head);
  // The length comes from the input, so it is compared with what remains: with 20 bytes left and
  // no head, 16 fits and 17 does not.
  if (n > left - head - 4) runsPast(tag, 1 + head + 4 + n);
  pos_ += 1 + head + 4 + n;
  return p;
}

// Steps back over the item just read, so that where() names its start; itemSize must include the
// tag.
void In::badByte(ItemTag tag, std::size_t itemSize, const char* field, unsigned b) {
  pos_ -= itemSize;
  fail(std::string("bad ") + field + " byte " + byteText(b) + " in " + itemTagName(tag) + " " +
       where());
}

// Takes an offset from the start of the body; the limit itself is allowed. The offset is not
// checked to be the start of an item, and moving does not clear an earlier failure.
void In::positionIs(std::size_t p) {
  if (!open_) fail("read position set outside a message");
  if (p > limit_) {
    fail("read position " + std::to_string(p) + " lies beyond byte " + std::to_string(limit_) +
         " of a " + std::to_string(size_) + "-byte message");
  }
  pos_ = p;
}

// Skips raw bytes, tags included, without looking at them, so the caller must end on an item's
// start for the next read to succeed.
void In::nextBytes(std::size_t n) {
  if (!open_) fail("bytes skipped outside a message");
  if (failed_) fail("bytes skipped in a message abandoned after an error");
  if (n > limit_ - pos_) {
    fail("skip of " + std::to_string(n) + " bytes " + where() + " runs past the end" +
         (limit_ < size_ ? " of the size limit" : ""));
  }
  pos_ += n;
}

// Peeks without throwing; none also stands for no message, a failed one, or the limit reached, so
// a loop over items can stop on it.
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
    // Back to the token's start, for the position in the error text.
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

// Also accepts an id written as a plain u64; with any other tag the error says that an EntityId
// was expected.
EntityId In::nextEntityId() {
  const ItemTag tag = nextItemTag() == ItemTag::uint64 ? ItemTag::uint64 : ItemTag::entityId;
  return get64(item(tag, 8));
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

// Id 0 is a null reference, but an id that entity() does not know gives null as well. A caller who
// must tell them apart reads nextEntityId() instead.
Ptr<Entity> In::nextEntity() {
  const EntityId id = nextEntityId();
  return id == 0 ? Ptr<Entity>() : entity(id);
}

// A null e removes the id from this input's own table.
void In::entityIs(EntityId id, const Ptr<Entity>& e) {
  if (id == 0) throw RangeException("entity id 0 stands for a null reference");
  if (e) {
    entities_[id] = e;
  } else {
    entities_.erase(id);
  }
}

Ptr<Entity> In::entity(EntityId id) const {
  // The connection's demultiplexer knows the entities of its stream adapters.
  if (Ptr<Demuxer> d = demuxFor(this)) {
    if (Ptr<Entity> e = d->entity(id)) return e;
  }
  // The fallback when there is no demultiplexer or it does not know the id.
  auto it = entities_.find(id);
  return it == entities_.end() ? Ptr<Entity>() : it->second;
}

// ---- Outputs and inputs ----

BufferOut::BufferOut() = default;
BufferOut::~BufferOut() = default;

void BufferOut::handleFrame(const std::uint8_t* frame, std::size_t size) {
  bytes_.append(reinterpret_cast<const char*>(frame), size);
}

LoopbackOut::LoopbackOut(const Ptr<In>& target) : target_(target) {
  // Checked once here, since freeBytes and handleFrame use target_ without a test.
  if (!target_) throw RangeException("null ValidPtr");
}
LoopbackOut::~LoopbackOut() = default;

// What the target reports as buffered counts as used too, beside the message being built.
std::size_t LoopbackOut::freeBytes() const {
  const std::size_t used = target_->bufferedBytes() + messageSize();
  return used >= bufferCapacity() ? 0 : bufferCapacity() - used;
}

void LoopbackOut::handleFrame(const std::uint8_t* frame, std::size_t size) {
  target_->bytesAppend(frame, size);
}

FdOut::FdOut(int fd, bool closeOnDestroy) : fd_(fd), close_(closeOnDestroy) {}

FdOut::~FdOut() {
  if (close_) ::close(fd_);
}

// Returns only when the whole frame is written, over as many calls as that takes. Any lasting
// error clears ready(), so no later frame can follow a partly written one.
void FdOut::handleFrame(const std::uint8_t* frame, std::size_t size) {
  const std::string peer = peerName().empty() ? std::string("peer") : peerName().string();
  if (!ready()) throw Exception("attribute-log output to " + peer + ": connection closed");
  std::size_t done = 0;
  while (done < size) {
    ssize_t r;
    if (isSocket_) {
      // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of raising SIGPIPE. A descriptor
      // that is no socket answers ENOTSOCK, after which write is used for good.
      r = ::send(fd_, frame + done, size - done, MSG_NOSIGNAL);
      if (r < 0 && errno == ENOTSOCK) {
        isSocket_ = false;
        continue;
      }
    } else {
      r = ::write(fd_, frame + done, size - done);
    }
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    // A result of 0 sets no errno and makes no progress, so it is handled like a closed pipe.
    const int e = r < 0 ? errno : EPIPE;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // A non-blocking descriptor that is full is waited for without a timeout, so the caller
      // blocks here until it can take more.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    readyIs(false);
    if (e == EPIPE || e == ECONNRESET) {
      throw Exception("attribute-log output to " + peer + ": connection closed by peer");
    }
    throw Exception("attribute-log output to " + peer + ": write failed: " + errnoText(e));
  }
}

FdIn::FdIn(int fd, bool closeOnDestroy) : fd_(fd), close_(closeOnDestroy) {}

FdIn::~FdIn() {
  if (close_) ::close(fd_);
}

// Returns true after adding bytes. False means the end of the input, with a reset by the peer
// counted as one, or that a non-blocking descriptor has nothing yet; endOfInput() tells them
// apart.
bool FdIn::fetchBytes() {
  if (endOfInput()) return false;
  if (chunk_.empty()) chunk_.resize(readChunk);
  for (;;) {
    const ssize_t r = ::read(fd_, chunk_.data(), chunk_.size());
    if (r > 0) {
      bytesAppend(chunk_.data(), static_cast<std::size_t>(r));
      return true;
    }
    if (r == 0 || errno == ECONNRESET) {
      endOfInputIs(true);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    const int e = errno;
    // Set before the throw, so that later calls return false without reading the descriptor again.
    endOfInputIs(true);
    throw Exception("attribute-log input: read failed: " + errnoText(e));
  }
}

// Uses one descriptor for both directions; the input is attached to the returned output as its
// reverse log.
Ptr<Out> fdConnectionFactory(int fd, const Name& peer) {
  Ptr<FdOut> out = make<FdOut>(fd);
  out->peerNameIs(peer);
  out->reverseLogIs(make<FdIn>(fd));
  return out;
}

}  // namespace NboAttrLog

// Limits reads to the next size bytes, but not past the present limit, so an inner anchor cannot
// widen an outer one. At position 10 with limit 50, a size of 20 sets the limit to 30 and a size
// of 100 leaves it at 50.
ConnectionInSizeAnchor::ConnectionInSizeAnchor(NboAttrLog::In* in, std::size_t size) noexcept
    : in_(in), previous_(in ? in->limit_ : 0), message_(in ? in->messagesReceived_ : 0) {
  if (!in_ || !in_->open_) return;
  const std::size_t left = in_->limit_ - in_->pos_;
  in_->limit_ = in_->pos_ + std::min(size, left);
}

// nextMessage sets a limit of its own, so the old one is put back only if the same message is
// still open; the message count tells.
ConnectionInSizeAnchor::~ConnectionInSizeAnchor() {
  if (in_ && in_->open_ && in_->messagesReceived_ == message_) in_->limit_ = previous_;
}

}  // namespace Vek
