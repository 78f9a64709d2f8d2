// The attribute-log channel: framed messages of typed items between two peers.
//
// Wire format. Every number is big-endian (network byte order).
//
//   stream := frame*
//   frame  := u32 length, body[length]     body length <= the maximum message size
//   body   := item*                        (32768 bytes by default)
//   item   := u8 tag, payload
//
//   tag   item       payload
//   0x01  header     u64 entity id, i32 attribute id, u8 bool, u32, u32, u8 bool
//   0x02  token      u8 value
//   0x03  bool       u8, 0 or 1
//   0x04  double     u64, the IEEE 754 bits (NaN payloads and -0.0 survive)
//   0x05  int        i32, two's complement
//   0x06  u32        u32
//   0x07  u64        u64
//   0x08  string     u32 n, n bytes (any bytes, NUL included)
//   0x09  TypeId     u32
//   0x0a  EntityId   u64
//   0x0b  u16        u16
//   0x0c  section    u8, 1, 3 or 4
//   0x0d  slice      u8 last (0 or 1), u32 n, n bytes: one slice of a long text
//
// Tag 0 is never written, so a zeroed buffer is caught at once. A message is a header,
// the token 1, the payload and the token 3; the closing token 3 completes the message
// and hands its frame to the output's sink. The size limit counts the body, and every
// item but the closing token must leave room for it, so an accepted payload always
// closes.
//
// Writers. TypeId, EntityId, u32 and u64 are plain integer typedefs, so `out << x`
// picks its item by the C++ type of x: `unsigned` writes a u32, `std::uint64_t`
// (`unsigned long`) and `unsigned long long` write a u64, `std::uint16_t` a u16. A TypeId
// or EntityId item is written through its wrapper: `out << asTypeId(t)`,
// `out << asEntityId(e)`. A string literal, a std::string or a Name writes a string
// (never a bool); a pointer or a signed `long` does not compile. The same writers are
// offered on `Vek::Ptr<Out> const&`, so a value type's writer is a free function
// `operator<<(Vek::Ptr<Out> const&, const T&)` that chains them.
//
// Readers. Each reader checks the tag and the length of its item against the bytes of
// the current message (within the limit of a ConnectionInSizeAnchor) and throws
// `Vek::AttrLogRecordException` for a wrong tag, an item that runs past the end, a
// bool byte other than 0 or 1, or a read outside a message. After such an error the
// message reads no further; `nextMessage()` moves on to the next frame boundary. An
// entity of the wrong type throws `Vek::AttrLogEntityException` "Entity is the wrong
// type" and leaves the message readable. Nothing here is thread-safe: one connection
// belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <Vek/Entity.h>
#include <Vek/Exception.h>
#include <Vek/Export.h>
#include <Vek/Ptr.h>
#include <Vek/PtrInterface.h>
#include <Vek/String.h>
#include <Vek/Types.h>

namespace Vek {

class ConnectionInSizeAnchor;

// Tag type that selects a value type's stream constructor `T(NboAttrLog::In*, StreamBogon)`.
struct StreamBogon {};
inline constexpr StreamBogon streamBogon{};

namespace Connection {

// Base of a connection's output: the ready flag and the peer's name.
class VEK_EXPORT Out : public VFPtrInterface {
 public:
  // Tokens around a message's payload; 3 closes the message.
  enum class TransactToken : std::uint8_t { begin = 1, end = 3 };

  bool ready() const noexcept { return ready_; }
  void readyIs(bool b) noexcept { ready_ = b; }
  const Name& peerName() const noexcept { return peerName_; }
  void peerNameIs(const Name& n) { peerName_ = n; }

 protected:
  Out() noexcept = default;
  ~Out() override;

 private:
  Name peerName_;
  bool ready_ = true;
};

}  // namespace Connection

namespace NboAttrLog {

class In;

// The header of a message. The channel carries the last four fields unchanged.
struct MsgHeader {
  EntityId entityId = 0;        // the stream adapter the message is for
  AttributeId attributeId = 0;  // negated: a collection entry is deleted
  bool hasSize = false;
  std::uint32_t options = 0;
  std::uint32_t kind = 0;
  bool urgent = false;

  friend bool operator==(const MsgHeader&, const MsgHeader&) = default;
};

// Payload sections of an announcement.
enum class PayloadSection : std::uint8_t { none = 0, type = 1, arguments = 3, entity = 4 };

// Item tags on the wire; `none` stands for the end of the readable bytes.
enum class ItemTag : std::uint8_t {
  none = 0x00,
  header = 0x01,
  token = 0x02,
  boolean = 0x03,
  float64 = 0x04,
  int32 = 0x05,
  uint32 = 0x06,
  uint64 = 0x07,
  string = 0x08,
  typeId = 0x09,
  entityId = 0x0a,
  uint16 = 0x0b,
  section = 0x0c,
  slice = 0x0d,
};

// The item's name in messages, e.g. "u32"; "unknown" for a tag that is not one.
VEK_EXPORT const char* itemTagName(ItemTag tag) noexcept;

// Wrappers that select the TypeId and EntityId items.
struct TypeIdItem {
  TypeId value;
};
struct EntityIdItem {
  EntityId value;
};
constexpr TypeIdItem asTypeId(TypeId t) noexcept { return {t}; }
constexpr EntityIdItem asEntityId(EntityId e) noexcept { return {e}; }

// A position in a text whose rest is sent in slices, one per message. The cursor holds
// the text it was made from.
struct TextCursor {
  String8 text;
  std::size_t position = 0;

  bool atEnd() const noexcept { return position >= text.size(); }
};

// One slice as read back: its bytes and whether it ends the text.
struct TextSlice {
  String8 bytes;
  bool last = false;
};

// One connection's output. Subclasses say where a completed frame goes.
class VEK_EXPORT Out : public Connection::Out {
 public:
  using PayloadSection = NboAttrLog::PayloadSection;

  static constexpr std::size_t standardMaxMessageSize = 32768;
  static constexpr std::size_t defaultBufferCapacity = 4 * standardMaxMessageSize;
  static constexpr std::size_t frameHeaderSize = 4;

  // The largest body of one message; a write beyond it throws.
  virtual std::size_t maxMessageSize() const;
  // Bytes the output can take now without deferring (the open message counts).
  virtual std::size_t freeBytes() const;
  bool hasSufficientBuffer(std::size_t size) const { return ready() && freeBytes() >= size; }
  std::size_t bufferCapacity() const noexcept { return capacity_; }
  void bufferCapacityIs(std::size_t n) noexcept { capacity_ = n; }

  // Starts a message with its header. An unfinished message is dropped unsent.
  void nextHeaderIs(const MsgHeader& h);
  // Marks the start of section 1, 3 or 4 of the open message's payload.
  void currentPayloadSectionIs(PayloadSection s);

  // Each writer appends one item to the open message. Writing with no message open
  // throws InternalException. An item that would leave no room for the closing token
  // within maxMessageSize() throws RangeException, and the message is dropped whole,
  // nothing of it sent.
  Out& operator<<(TransactToken t);
  Out& operator<<(bool v);
  Out& operator<<(double v);
  Out& operator<<(int v);
  Out& operator<<(std::uint16_t v);
  Out& operator<<(unsigned v);
  Out& operator<<(unsigned long v);
  Out& operator<<(unsigned long long v);
  Out& operator<<(const StringN& v) { return stringIs(v.view()); }
  Out& operator<<(const char* v) { return stringIs(v ? std::string_view(v) : std::string_view()); }
  Out& operator<<(char* v) { return *this << static_cast<const char*>(v); }
  Out& operator<<(std::string_view v) { return stringIs(v); }
  Out& operator<<(const std::string& v) { return stringIs(v); }
  Out& operator<<(TypeIdItem v);
  Out& operator<<(EntityIdItem v);
  // Writes the text from the cursor on, as much as fits into the open message with
  // room left for the closing token, and moves the cursor past it.
  Out& operator<<(TextCursor& c);
  template <class T>
  Out& operator<<(T*) = delete;

  // The input side of this connection, or null.
  Ptr<In> reverseLog() const { return reverse_; }
  void reverseLogIs(const Ptr<In>& in) { reverse_ = in; }

  bool messageOpen() const noexcept { return open_; }
  // Body bytes of the open message so far.
  std::size_t messageSize() const noexcept { return open_ ? buf_.size() - frameHeaderSize : 0; }
  std::uint64_t messagesSent() const noexcept { return messagesSent_; }
  std::uint64_t messagesDropped() const noexcept { return messagesDropped_; }

 protected:
  Out();
  ~Out() override;

  // Takes one completed frame (length prefix included). An exception passes out of
  // the closing token's writer; the message counts as sent or lost, never as open.
  virtual void handleFrame(const std::uint8_t* frame, std::size_t size) = 0;

 private:
  Out& stringIs(std::string_view v);
  std::uint8_t* grow(std::size_t n, ItemTag tag, bool closing = false);
  void drop() noexcept;

  std::vector<std::uint8_t> buf_;
  std::size_t capacity_ = defaultBufferCapacity;
  Ptr<In> reverse_;
  std::uint64_t messagesSent_ = 0;
  std::uint64_t messagesDropped_ = 0;
  bool open_ = false;
};

// The writers on a counted output, for value types' free writers to chain.
template <class T>
  requires requires(Out& o, T&& v) { o.operator<<(static_cast<T&&>(v)); }
const Ptr<Out>& operator<<(const Ptr<Out>& out, T&& v) {
  if (!out) throw RangeException("null attribute-log output");
  *out << static_cast<T&&>(v);
  return out;
}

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
  // Bytes received and not yet released: the unread stream and the current message.
  std::size_t bufferedBytes() const noexcept { return buf_.size() - held_; }
  // Frames with a longer body are rejected (and skipped).
  std::size_t maxMessageSize() const noexcept { return maxMessageSize_; }
  void maxMessageSizeIs(std::size_t n) noexcept { maxMessageSize_ = n; }

  // Releases the current message and loads the next whole one. False when none is
  // complete yet (or the input ended at a frame boundary). Throws
  // AttrLogRecordException for a frame above the size limit (which is skipped) or for
  // an input that ended inside a frame; the next call goes on after it.
  bool nextMessage();
  bool messageOpen() const noexcept { return open_; }
  std::size_t messageSize() const noexcept { return open_ ? size_ : 0; }
  // Read position within the current message, 0 at its first byte.
  std::size_t position() const noexcept { return pos_; }
  // Moves the read position, which must stay within the readable bytes.
  void positionIs(std::size_t p);
  // Bytes left before the end of the message (or the size anchor's limit).
  std::size_t unreadBytes() const noexcept { return limit_ - pos_; }
  bool atMessageEnd() const noexcept { return pos_ >= limit_; }
  // Tag of the next item, ItemTag::none at the end; reads nothing.
  ItemTag nextItemTag() const noexcept;
  std::uint64_t messagesReceived() const noexcept { return messagesReceived_; }
  std::uint64_t messagesMalformed() const noexcept { return messagesMalformed_; }

  // Readers, each of one item.
  MsgHeader nextHeader();
  TransactToken nextToken();
  // Reads a token and throws AttrLogRecordException unless it is t.
  void expectToken(TransactToken t);
  PayloadSection nextPayloadSection();
  bool nextbool();
  Seconds nextSeconds();
  int nextint();
  std::uint16_t nextU16();
  std::uint32_t nextU32();
  std::uint64_t nextU64();
  String8 nextString();
  TypeId nextTypeId();
  // An id written as EntityId or as u64.
  EntityId nextEntityId();
  // The entity that the next id names in this connection's table; null for id 0 or an
  // unknown id.
  Ptr<Entity> nextEntity();
  // As nextEntity, and a non-null entity must be a T.
  template <class T>
  Ptr<T> nextEntity();
  TextSlice nextTextSlice();
  // Skips n raw bytes.
  void nextBytes(std::size_t n);

  // The connection's entities by id. A null entity removes the id.
  void entityIs(EntityId id, const Ptr<Entity>& e);
  Ptr<Entity> entity(EntityId id) const;
  std::size_t entities() const noexcept { return entities_.size(); }
  void entityDelAll() noexcept { entities_.clear(); }

 protected:
  // Gets more stream bytes from the source through bytesAppend or endOfInputIs; false
  // when none came. The base has no source.
  virtual bool fetchBytes();

 private:
  friend class Vek::ConnectionInSizeAnchor;

  // Checks that the next item is a tag item with `payload` more bytes, moves past it
  // and returns its payload.
  const std::uint8_t* item(ItemTag tag, std::size_t payload);
  // The same for an item of `head` bytes, a u32 length n and n bytes; returns its head.
  const std::uint8_t* sized(ItemTag tag, std::size_t head, std::size_t& n);
  void readable(ItemTag tag);
  [[noreturn]] void runsPast(ItemTag tag, std::size_t bytes);
  [[noreturn]] void badByte(ItemTag tag, std::size_t itemSize, const char* field, unsigned b);
  [[noreturn]] void fail(const std::string& what);
  std::string where() const;
  void release() noexcept;
  void compact() noexcept;

  std::vector<std::uint8_t> buf_;
  std::size_t held_ = 0;      // first byte still needed: the current message's frame
  std::size_t consumed_ = 0;  // first stream byte not yet taken into a message
  std::size_t skip_ = 0;      // bytes of a rejected frame still to drop
  std::size_t body_ = 0;      // the current message's first byte in buf_
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::size_t limit_ = 0;
  std::size_t maxMessageSize_ = Out::standardMaxMessageSize;
  std::uint64_t messagesReceived_ = 0;
  std::uint64_t messagesMalformed_ = 0;
  std::unordered_map<EntityId, Ptr<Entity>> entities_;
  bool open_ = false;
  bool failed_ = false;
  bool endOfInput_ = false;
};

template <class T>
Ptr<T> In::nextEntity() {
  Ptr<Entity> e = nextEntity();
  if (!e) return Ptr<T>();
  T* t = dynamic_cast<T*>(e.ptr());
  if (!t) throw AttrLogEntityException("Entity is the wrong type");
  return Ptr<T>(t);
}

// An output that keeps its frames, for tests and tools.
class VEK_EXPORT BufferOut : public Out {
 public:
  BufferOut();
  ~BufferOut() override;

  const std::string& bytes() const noexcept { return bytes_; }
  void bytesDelAll() noexcept { bytes_.clear(); }

 protected:
  void handleFrame(const std::uint8_t* frame, std::size_t size) override;

 private:
  std::string bytes_;
};

// The in-process connection: each completed frame goes to an input. Its free bytes
// are the capacity less what the input holds unread.
class VEK_EXPORT LoopbackOut : public Out {
 public:
  explicit LoopbackOut(const Ptr<In>& target);
  ~LoopbackOut() override;

  const Ptr<In>& target() const noexcept { return target_; }
  std::size_t freeBytes() const override;

 protected:
  void handleFrame(const std::uint8_t* frame, std::size_t size) override;

 private:
  Ptr<In> target_;
};

// An output that writes frames to a file descriptor (a socket or a pipe), blocking
// until each is written whole. A peer that has gone away clears the ready flag and
// throws Vek::Exception; for sockets no SIGPIPE is raised.
class VEK_EXPORT FdOut : public Out {
 public:
  explicit FdOut(int fd, bool closeOnDestroy = false);
  ~FdOut() override;

  int fd() const noexcept { return fd_; }

 protected:
  void handleFrame(const std::uint8_t* frame, std::size_t size) override;

 private:
  int fd_;
  bool close_;
  bool isSocket_ = true;
};

// An input that reads frames from a file descriptor. nextMessage() blocks on a
// blocking descriptor until a whole message or the end comes; on a non-blocking one it
// returns false when no whole message is there yet.
class VEK_EXPORT FdIn : public In {
 public:
  explicit FdIn(int fd, bool closeOnDestroy = false);
  ~FdIn() override;

  int fd() const noexcept { return fd_; }

 protected:
  bool fetchBytes() override;

 private:
  std::vector<std::uint8_t> chunk_;
  int fd_;
  bool close_;
};

// Both directions of a connection on one descriptor: an FdOut whose reverse log is an
// FdIn. The descriptor stays the caller's.
VEK_EXPORT Ptr<Out> fdConnectionFactory(int fd, const Name& peer);

}  // namespace NboAttrLog

// Limits the reads of an input to the next `size` bytes (never beyond the current
// limit) while it lives, and puts the previous limit back when it ends.
class VEK_EXPORT ConnectionInSizeAnchor {
 public:
  ConnectionInSizeAnchor(NboAttrLog::In* in, std::size_t size) noexcept;
  ~ConnectionInSizeAnchor();
  ConnectionInSizeAnchor(const ConnectionInSizeAnchor&) = delete;
  ConnectionInSizeAnchor& operator=(const ConnectionInSizeAnchor&) = delete;

 private:
  NboAttrLog::In* in_;
  std::size_t previous_;
  std::uint64_t message_;
};

}  // namespace Vek
