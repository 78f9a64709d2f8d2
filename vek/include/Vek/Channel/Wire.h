// The attribute-log channel's wire vocabulary: message headers, item tags, text slices.
//
// Wire format. A varint is an unsigned number in groups of seven bits, the lowest group
// first, the top bit set on every byte but the last, and never longer than needed.
// Fixed-width numbers are big-endian.
//
//   stream := frame*
//   frame  := varint length (1..2^32-1), body[length]   body length <= the maximum
//   body   := header, item*                             message size (32768 by default)
//
// A frame length is never 0, so a stream whose first byte is 0 is not of this encoding
// (the fixed-width length of the former framing starts with 0); the input refuses it
// and discards the rest of the stream.
//
//   header := u8 flags, varint entity id, varint |attribute id|,
//             [varint options, varint kind]      (when flag 0x08)
//   flags  := 0x40 | 0x01 attribute id negative | 0x02 hasSize | 0x04 urgent
//                  | 0x08 options and kind follow | 0x10 token 1 follows
//                  | 0x20 token 2 follows         (0x10 and 0x20 exclude each other)
//
//   item   := u8 tag, payload
//   tag   item       payload
//   0x02  token      u8 value (a token that does not directly follow the header)
//   0x03  bool       u8, 0 or 1
//   0x04  double     8 bytes, the IEEE 754 bits (NaN payloads and -0.0 survive)
//   0x05  int        i32, two's complement, 4 bytes
//   0x06  u32        varint
//   0x07  u64        8 bytes
//   0x08  string     varint n, n bytes (any bytes, NUL included)
//   0x09  TypeId     4 bytes
//   0x0a  EntityId   8 bytes
//   0x0b  u16        2 bytes
//   0x0c  section    u8, 1, 3 or 4
//   0x0d  slice      u8 last (0 or 1), varint n, n bytes: one slice of a long text
//
// A message is a header, the token 1, the payload and the token 3. The token after the
// header is carried in its flags; the closing token 3 is the end of the frame and takes
// no byte. A transaction marker is a message of its own: a header, the token 2, the
// transaction type (u32: 0 begin, 1 abort, 2 end), its count (u32) and the token 3.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <Vek/Export.h>
#include <Vek/Ptr.h>
#include <Vek/PtrInterface.h>
#include <Vek/String.h>
#include <Vek/Types.h>

namespace Vek {

// Tag type that selects a value type's stream constructor `T(NboAttrLog::In*, StreamBogon)`.
struct StreamBogon {};
inline constexpr StreamBogon streamBogon{};

namespace Connection {

// Base of a connection's output: the ready flag and the peer's name.
class VEK_EXPORT Out : public VFPtrInterface {
 public:
  // Tokens around a message's payload: 1 opens a record, 2 a transaction marker, 3
  // closes either.
  enum class TransactToken : std::uint8_t { begin = 1, marker = 2, end = 3 };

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

// Big-endian fixed widths: one load or store and a byte swap.
template <class U>
inline U bigEndian(U v) noexcept {
  static_assert(sizeof(U) == 4 || sizeof(U) == 8);
  if constexpr (std::endian::native == std::endian::big) {
    return v;
  } else if constexpr (sizeof(U) == 8) {
    return __builtin_bswap64(v);
  } else {
    return __builtin_bswap32(v);
  }
}
template <class U>
inline void storeBig(std::uint8_t* p, U v) noexcept {
  v = bigEndian(v);
  std::memcpy(p, &v, sizeof v);
}
template <class U>
inline U loadBig(const std::uint8_t* p) noexcept {
  U v;
  std::memcpy(&v, p, sizeof v);
  return bigEndian(v);
}
inline void storeBig64(std::uint8_t* p, std::uint64_t v) noexcept { storeBig(p, v); }
inline std::uint64_t loadBig64(const std::uint8_t* p) noexcept { return loadBig<std::uint64_t>(p); }
inline void storeBig32(std::uint8_t* p, std::uint32_t v) noexcept { storeBig(p, v); }
inline std::uint32_t loadBig32(const std::uint8_t* p) noexcept { return loadBig<std::uint32_t>(p); }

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
  header = 0x40,  // any byte 0x40-0x7f: a header's flags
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

// A transaction marker's payload: the type (0 begin, 1 abort, 2 end) and its count.
struct TransactionMarker {
  std::uint8_t type = 0;
  std::uint32_t count = 0;

  friend bool operator==(const TransactionMarker&, const TransactionMarker&) = default;
};

}  // namespace NboAttrLog
}  // namespace Vek
