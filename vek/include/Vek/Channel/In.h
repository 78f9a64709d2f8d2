// One connection's input: the framed byte stream, read one message at a time.
//
// Readers. Each reader checks the tag and the length of its item against the bytes of
// the current message (within the limit of a ConnectionInSizeAnchor) and throws
// `Vek::AttrLogRecordException` for a wrong tag, an item that runs past the end, a
// bool byte other than 0 or 1, a varint longer than needed or above its type, or a
// read outside a message. The token after a header and the closing token take no byte
// (see Wire.h): the first is read after its header, the second at the end of the frame
// (outside any ConnectionInSizeAnchor). After such an error the
// message reads no further; `nextMessage()` moves on to the next frame boundary. An
// entity of the wrong type or an id that names no entity throws
// `Vek::AttrLogEntityException` and leaves the message readable. Nothing here is
// thread-safe: one connection belongs to one thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <Vek/Channel/Out.h>
#include <Vek/Channel/Wire.h>
#include <Vek/Entity.h>
#include <Vek/Exception.h>

namespace Vek {

class ConnectionInSizeAnchor;

namespace NboAttrLog {

class Demuxer;
class DemuxerManager;

// One connection's input: a byte stream of frames, read one message at a time.
class VEK_EXPORT In : public VFPtrInterface {
 public:
  using TransactToken = Connection::Out::TransactToken;

  In();
  ~In() override;

  // Feeding. Bytes are the framed stream, in any pieces.
  void bytesAppend(const void* data, std::size_t n);
  // No more bytes will come; a frame left incomplete is then an error.
  void endOfInputIs(bool b) noexcept { endOfInput_ = b; }
  bool endOfInput() const noexcept { return endOfInput_; }
  // The message-channel mark: the connection belongs to a message channel, on which
  // unified ids stand for one entity across its connections.
  bool messageChannelMark() const noexcept { return messageChannelMark_; }
  void messageChannelMarkIs(bool b) noexcept { messageChannelMark_ = b; }
  // Bytes received and not yet released: the unread stream and the current message.
  std::size_t bufferedBytes() const noexcept { return buf_.size() - held_; }
  // A frame with a longer body breaks the input off.
  std::size_t maxMessageSize() const noexcept { return maxMessageSize_; }
  void maxMessageSizeIs(std::size_t n) noexcept {
    maxMessageSize_ = n;
    recordSpanIs();
  }

  // Releases the current message and loads the next whole one. False when none is
  // complete yet, the input ended at a frame boundary, or the input is broken. Throws
  // AttrLogRecordException for an input that ended inside a frame; a frame length that
  // is 0, not a varint of 32 bits or above the size limit throws too, and the input
  // discards the rest of the stream (broken()): its framing is lost.
  bool nextMessage();
  bool messageOpen() const noexcept { return open_; }
  std::size_t messageSize() const noexcept { return open_ ? size_ : 0; }
  // The current message's frame, its length prefix included.
  std::size_t frameSize() const noexcept { return open_ ? size_ + (body_ - held_) : 0; }
  // The stream could not be framed, or brokenIs() was called: nothing more is read,
  // arriving bytes are dropped. The endpoint closes the connection with the reason.
  bool broken() const noexcept { return broken_; }
  const std::string& brokenReason() const noexcept { return brokenReason_; }
  // Breaks the input off (the first reason stays), for a peer that is refused.
  void brokenIs(const std::string& reason);
  // Read position within the current message, 0 at its first byte.
  std::size_t position() const noexcept { return pos_; }
  // Moves the read position, which must stay within the readable bytes.
  // Moves the read position, which must stay within the readable bytes: a saved
  // position() set back after a peek, or any place of the current message.
  void positionIs(std::size_t p);
  // Bytes left before the end of the message (or the size anchor's limit).
  std::size_t unreadBytes() const noexcept { return limit_ - pos_; }
  // No item is left: the bytes are read and no implied token is due.
  bool atMessageEnd() const noexcept { return pos_ >= limit_ && !impliedTokenDue(); }
  // Tag of the next item, ItemTag::none at the end; reads nothing.
  ItemTag nextItemTag() const noexcept;
  std::uint64_t messagesReceived() const noexcept { return messagesReceived_; }
  std::uint64_t messagesMalformed() const noexcept { return messagesMalformed_; }

  // Readers, each of one item.
  MsgHeader nextHeader();
  TransactToken nextToken() {
    if (open_ && !failed_ && pos_ == tokenAt_ && !headerTokenRead_) {
      headerTokenRead_ = true;
      readLimit_ = limit_;
      return static_cast<TransactToken>(headerToken_);
    }
    return nextTokenChecked();
  }
  // The header and the token after it: the same as nextHeader() followed by
  // nextToken(), with one bound check for a common header that implies its token.
  TransactToken nextHeaderAndToken(MsgHeader& h);
  // Reads a token and throws AttrLogRecordException unless it is t.
  void expectToken(TransactToken t);
  PayloadSection nextPayloadSection();
  [[gnu::always_inline]] bool nextbool() {
    const std::uint8_t b = item(ItemTag::boolean, 1)[0];
    if (b > 1) badByte(ItemTag::boolean, 2, "bool", b);
    return b != 0;
  }
  [[gnu::always_inline]] Seconds nextSeconds() {
    return std::bit_cast<double>(loadBig64(item(ItemTag::float64, 8)));
  }
  int nextint();
  std::uint16_t nextU16();
  // A number below 2^28, inline with the bound checks of its bytes; the rest takes
  // nextU32Checked. Each byte is loaded once, before the read position moves.
  [[gnu::always_inline]] std::uint32_t nextU32() {
    const std::size_t at = pos_;
    const std::size_t end = readLimit_;
    if (at + 1 < end) {
      const std::uint8_t* p = buf_.data() + body_ + at;
      if (p[0] == static_cast<std::uint8_t>(ItemTag::uint32)) {
        std::uint32_t v = p[1];
        if (v < 0x80) {
          pos_ = at + 2;
          return v;
        }
        if (at + 2 < end) {
          const std::uint32_t b2 = p[2];
          v = (v & 0x7fu) | (b2 << 7);
          if (b2 - 1u < 0x7fu) {
            pos_ = at + 3;
            return v;
          }
          if (b2 >= 0x80 && at + 3 < end) {
            const std::uint32_t b3 = p[3];
            v = (v & 0x3fffu) | (b3 << 14);
            if (b3 - 1u < 0x7fu) {
              pos_ = at + 4;
              return v;
            }
            if (b3 >= 0x80 && at + 4 < end) {
              const std::uint32_t b4 = p[4];
              if (b4 - 1u < 0x7fu) {
                pos_ = at + 5;
                return (v & 0x1fffffu) | (b4 << 21);
              }
            }
          }
        }
      }
    }
    return nextU32Checked();
  }
  std::uint64_t nextU64();
  String8 nextString();
  // The bytes of the next string, as nextString reads it (the same checks and errors),
  // in place: valid until the input next takes bytes or moves to another message.
  [[gnu::always_inline]] std::string_view nextStringView() {
    // A string of at most 127 bytes, with one bound check.
    const std::size_t at = pos_;
    const std::size_t end = readLimit_;
    if (at + 1 < end) {
      const std::uint8_t* p = buf_.data() + body_ + at;
      const std::size_t len = p[1];
      if (p[0] == static_cast<std::uint8_t>(ItemTag::string) && len < 0x80 && at + 2 + len <= end) {
        pos_ = at + 2 + len;
        return std::string_view(reinterpret_cast<const char*>(p + 2), len);
      }
    }
    return nextStringViewChecked();
  }
  // A string of at most 127 bytes and the bool after it, as nextStringView and nextbool
  // read them, with one bound check: true with both read, else false with nothing read
  // (the two readers then give the result or the error).
  [[gnu::always_inline]] bool nextShortStringAndBool(std::string_view& s, bool& b) noexcept {
    const std::size_t at = pos_;
    const std::size_t end = readLimit_;
    if (at + 3 < end) {
      const std::uint8_t* p = buf_.data() + body_ + at;
      const std::size_t len = p[1];
      if (p[0] == static_cast<std::uint8_t>(ItemTag::string) && at + 4 + len <= end && len < 0x80 &&
          p[2 + len] == static_cast<std::uint8_t>(ItemTag::boolean)) {
        const std::uint8_t v = p[3 + len];
        if (v <= 1) {
          pos_ = at + 4 + len;
          s = std::string_view(reinterpret_cast<const char*>(p + 2), len);
          b = v != 0;
          return true;
        }
      }
    }
    return false;
  }
  TypeId nextTypeId();
  // An id written as EntityId or as u64.
  EntityId nextEntityId();
  // The entity that the next id names in this connection's table; null for id 0 or an
  // The entity that the next id names in this connection's table: null for id 0; an
  // id that names no entity throws AttrLogEntityException (the id is consumed, the
  // message stays readable).
  Ptr<Entity> nextEntity();
  // As nextEntity, and a non-null entity must be a T.
  template <class T>
  Ptr<T> nextEntity();
  TextSlice nextTextSlice();
  // The payload of a marker, after its token 2: the type (0, 1 or 2) and the count.
  TransactionMarker nextTransactionMarker();
  // Moves the read position by n bytes, forward or (n < 0) back, within the readable
  // bytes of the current message.
  void nextBytes(std::ptrdiff_t n);
  // Overwrites, in place, the 8 bytes of the id that the last nextEntityId (or
  // nextEntity) of this message read. InternalException when this message has read
  // no id. Nothing outside that item changes.
  void lastEntityIdIs(EntityId id);

  // The input's own entities by id, for a connection without a demultiplexer. A null
  // entity removes the id.
  void entityIs(EntityId id, const Ptr<Entity>& e);
  // The entity of a non-zero id: the one whose adapter the connection's demultiplexer
  // has bound to it, else the input's own; null when neither has one.
  Ptr<Entity> entity(EntityId id) const;
  std::size_t entities() const noexcept { return entities_.size(); }
  void entityDelAll() noexcept { entities_.clear(); }
  // The connection's demultiplexer while the process's manager holds it; null for none.
  Demuxer* demuxer() const noexcept { return demuxer_; }

 protected:
  // Gets more stream bytes from the source through bytesAppend or endOfInputIs; false
  // when none came. The base has no source.
  virtual bool fetchBytes();

 private:
  friend class Vek::ConnectionInSizeAnchor;
  friend class Demuxer;
  friend class DemuxerManager;

  // A record that the dispatch opens in one step (recordOpen, in Codec.h).
  struct Record {
    EntityId entityId;
    AttributeId attributeId;
    unsigned size;  // the payload's bytes, to the end of the frame
    // The frame's 4 bytes after its length (the header and what follows it), and the
    // header's bytes.
    std::uint32_t head;
    unsigned headerSize;
  };
  // Opens the next frame when it is a short common record: a frame of 4 to 127 bytes,
  // whole in the buffer before recordEnd_, and a common header that implies the token 1.
  // The state is then that of nextMessage(), nextHeaderAndToken() and recordBoundIs().
  // False, with nothing changed, for anything else.
  bool recordOpen(Record& r) noexcept;
  // The next frame when it is whole before recordEnd_ with a body of 4 to 3 + recordSpan_
  // bytes, at its length; else null.
  const std::uint8_t* shortFrame() const noexcept;
  // recordOpen for a frame whose 4 bytes after its length are r.head, those of the record
  // r that recordOpen opened: the header is r's, only the size is read. False, with nothing
  // changed, for any other frame (which recordOpen may still open).
  bool recordOpenLike(Record& r) noexcept;
  // The state of a record opened at `at`, of `len` bytes after its length, whose header
  // has n bytes.
  void recordOpened(std::size_t at, std::size_t len, std::size_t n) noexcept;
  // The dispatch's bound of a record's payload: a ConnectionInSizeAnchor over the rest of
  // the message, which leaves the limit where it is.
  void recordBoundIs() noexcept { ++anchors_; }
  void recordBoundDel(std::uint64_t message) noexcept {
    if (open_ && messagesReceived_ == message) {
      limit_ = size_;
      readLimitIs();
      --anchors_;
    }
  }
  // Sets readLimit_ from the state of the message.
  void readLimitIs() noexcept {
    readLimit_ = open_ && !failed_ && (tokenAt_ == noPosition || headerTokenRead_) ? limit_ : 0;
  }
  void recordSpanIs() noexcept {
    recordSpan_ =
        broken_ || maxMessageSize_ < 4 ? 0 : std::min<std::size_t>(maxMessageSize_, 127) - 3;
  }
  // The least consumed front that compact() drops: compactThreshold bytes, and at least
  // half the buffer.
  std::size_t compactFrom() const noexcept {
    return std::max(compactThreshold, (buf_.size() + 1) / 2);
  }
  // Sets recordEnd_ from the buffer's size.
  void recordEndIs() noexcept { recordEnd_ = std::min(buf_.size(), compactFrom()); }

  // Checks that the next item is a tag item with `payload` more bytes, moves past it
  // and returns its payload.
  [[gnu::always_inline]] const std::uint8_t* item(ItemTag tag, std::size_t payload) {
    // Positions stay within a message, so at + payload does not wrap.
    const std::size_t at = pos_;
    if (at + payload < readLimit_) {
      const std::uint8_t* p = buf_.data() + body_ + at;
      if (p[0] == static_cast<std::uint8_t>(tag)) {
        pos_ = at + 1 + payload;
        return p + 1;
      }
    }
    return itemChecked(tag, payload);
  }
  const std::uint8_t* itemChecked(ItemTag tag, std::size_t payload);
  // The general path of nextStringView.
  std::string_view nextStringViewChecked();
  TransactToken nextTokenChecked();
  // The general path of nextU32.
  std::uint32_t nextU32Checked();
  // The general paths of nextMessage and nextHeader.
  bool nextMessageChecked();
  // Opens the frame of `len` body bytes after a length prefix of `prefix` bytes at the
  // consumed front.
  void frameOpen(std::size_t prefix, std::size_t len) noexcept;
  // The token that the flags of the header just read imply, due at the read position.
  void headerTokenIs(std::uint8_t flags) noexcept;
  MsgHeader nextHeaderChecked();
  TransactToken nextHeaderAndTokenChecked(MsgHeader& h);
  // The readers' common check: the read position stands before an item of the open message.
  bool atItem() const noexcept {
    return open_ && !failed_ && (pos_ != tokenAt_ || headerTokenRead_) && pos_ < limit_;
  }
  [[noreturn]] void badHeaderField(const char* name, bool cut, std::uint64_t maxValue);
  // The same for an item of `head` bytes, a varint length n and n bytes; returns its
  // head and points `bytes` at the n bytes.
  const std::uint8_t* sized(ItemTag tag, std::size_t head, std::size_t& n,
                            const std::uint8_t*& bytes);
  // Checks that the next item is a tag item (a header for ItemTag::header).
  void readable(ItemTag tag) {
    const std::size_t at = pos_;
    if (open_ && !failed_ && (at != tokenAt_ || headerTokenRead_) && at < limit_) {
      const std::uint8_t b = buf_[body_ + at];
      if (tag == ItemTag::header ? (b & 0xc0) == 0x40 : b == static_cast<std::uint8_t>(tag)) return;
    }
    unreadable(tag);
  }
  [[noreturn]] void unreadable(ItemTag tag);
  // The next varint of the current message, at most maxValue; moves past it.
  std::uint64_t varint(ItemTag tag, std::uint64_t maxValue);
  // The implied token at the read position, or 0.
  std::uint8_t impliedToken() const noexcept;
  bool impliedTokenDue() const noexcept { return impliedToken() != 0; }
  [[noreturn]] void framingFailed(const std::string& what);
  [[noreturn]] void runsPast(ItemTag tag, std::size_t bytes);
  [[noreturn]] void badByte(ItemTag tag, std::size_t itemSize, const char* field, unsigned b);
  [[noreturn]] void fail(const std::string& what);
  std::string where() const;
  void release() noexcept;
  void compact() noexcept;

  static constexpr std::size_t noPosition = static_cast<std::size_t>(-1);
  // Consumed bytes at the front of the buffer are dropped once there are this many.
  static constexpr std::size_t compactThreshold = 65536;

  std::vector<std::uint8_t> buf_;
  std::size_t held_ = 0;      // first byte still needed: the current message's frame
  std::size_t consumed_ = 0;  // first stream byte not yet taken into a message
  std::size_t body_ = 0;      // the current message's first byte in buf_
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::size_t limit_ = 0;
  // The fast readers' limit: limit_ while an item may stand anywhere before it (the
  // message is open and not abandoned, and no token of its header is due), else 0.
  std::size_t readLimit_ = 0;
  std::size_t maxMessageSize_ = Out::standardMaxMessageSize;
  // Body lengths 4 to 4 + recordSpan_ - 1 take recordOpen: none while broken.
  std::size_t recordSpan_ = 124;
  // The buffer's size, at most compactFrom(): a frame that recordOpen opens ends before
  // it, so that the general path compacts the consumed front once it grows large.
  std::size_t recordEnd_ = 0;
  std::uint64_t messagesReceived_ = 0;
  std::uint64_t messagesMalformed_ = 0;
  std::size_t lastIdAt_ = noPosition;  // the last id item read in this message
  std::size_t tokenAt_ = noPosition;   // where the token implied by a header stands
  // Side by side, so that opening a message sets them in few stores.
  unsigned anchors_ = 0;          // ConnectionInSizeAnchors in force
  std::uint8_t headerToken_ = 0;  // that token: 1, 2 or 0 for none
  bool headerTokenRead_ = false;
  bool endTokenRead_ = false;
  bool open_ = false;
  bool failed_ = false;
  std::unordered_map<EntityId, Ptr<Entity>> entities_;
  bool endOfInput_ = false;
  std::string brokenReason_;
  bool broken_ = false;
  bool messageChannelMark_ = false;
  Demuxer* demuxer_ = nullptr;
};

template <class T>
Ptr<T> In::nextEntity() {
  Ptr<Entity> e = nextEntity();
  if (!e) return Ptr<T>();
  T* t = dynamic_cast<T*>(e.ptr());
  if (!t) throw AttrLogEntityException("Entity is the wrong type");
  return Ptr<T>(t);
}

}  // namespace NboAttrLog

// Limits the reads of an input to the next `size` bytes (never beyond the current
// limit) while it lives, and puts the previous limit back when it ends.
class VEK_EXPORT ConnectionInSizeAnchor {
 public:
  ConnectionInSizeAnchor(NboAttrLog::In* in, std::size_t size) noexcept
      : in_(in), previous_(in ? in->limit_ : 0), message_(in ? in->messagesReceived_ : 0) {
    if (!in_ || !in_->open_) return;
    const std::size_t left = in_->limit_ - in_->pos_;
    in_->limit_ = in_->pos_ + (size < left ? size : left);
    in_->readLimitIs();
    ++in_->anchors_;
    active_ = true;
  }
  ~ConnectionInSizeAnchor() {
    if (active_ && in_->open_ && in_->messagesReceived_ == message_) {
      in_->limit_ = previous_;
      in_->readLimitIs();
      --in_->anchors_;
    }
  }
  ConnectionInSizeAnchor(const ConnectionInSizeAnchor&) = delete;
  ConnectionInSizeAnchor& operator=(const ConnectionInSizeAnchor&) = delete;

 private:
  NboAttrLog::In* in_;
  std::size_t previous_;
  std::uint64_t message_;
  bool active_ = false;
};

}  // namespace Vek
