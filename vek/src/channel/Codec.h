// Number encodings shared by the channel's sources: big-endian fixed widths and
// variable-length unsigned integers (seven bits a byte, low group first, the top bit
// set on every byte but the last).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <Vek/Channel/In.h>
#include <Vek/Channel/Wire.h>

namespace Vek::NboAttrLog::detail {

// The header's first byte: 01 in the top bits, flags below.
constexpr std::uint8_t headerMark = 0x40;
constexpr std::uint8_t headerMarkMask = 0xc0;
constexpr std::uint8_t headerNegative = 0x01;  // the attribute id is negative
constexpr std::uint8_t headerHasSize = 0x02;
constexpr std::uint8_t headerUrgent = 0x04;
constexpr std::uint8_t headerExtra = 0x08;   // options and kind follow
constexpr std::uint8_t headerRecord = 0x10;  // the token 1 is implied after the header
constexpr std::uint8_t headerMarker = 0x20;  // the token 2 is implied after the header

constexpr std::size_t maxVarint32 = 5;
constexpr std::size_t maxVarint64 = 10;

inline constexpr bool isHeaderByte(std::uint8_t b) noexcept {
  return (b & headerMarkMask) == headerMark;
}

inline void put16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

inline void put32(std::uint8_t* p, std::uint32_t v) noexcept { storeBig32(p, v); }

inline void put64(std::uint8_t* p, std::uint64_t v) noexcept { storeBig64(p, v); }

inline std::uint16_t get16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t get32(const std::uint8_t* p) noexcept { return loadBig32(p); }

inline std::uint64_t get64(const std::uint8_t* p) noexcept { return loadBig64(p); }

inline constexpr std::size_t varintSize(std::uint64_t v) noexcept {
  std::size_t n = 1;
  for (; v > 0x7f; v >>= 7) ++n;
  return n;
}

// Writes v at p; returns the bytes written.
inline std::size_t putVarint(std::uint8_t* p, std::uint64_t v) noexcept {
  std::size_t n = 0;
  for (; v > 0x7f; v >>= 7) p[n++] = static_cast<std::uint8_t>(v | 0x80);
  p[n++] = static_cast<std::uint8_t>(v);
  return n;
}

enum class VarintResult { ok, short_, bad };

// Reads a number of at most `maxValue` from the `avail` bytes at p into v and its size
// into n. `short_`: the bytes end inside it; `bad`: longer than needed, or above maxValue.
inline VarintResult getVarint(const std::uint8_t* p, std::size_t avail, std::uint64_t maxValue,
                              std::uint64_t& v, std::size_t& n) noexcept {
  if (avail && p[0] < 0x80) {
    v = p[0];
    n = 1;
    return v <= maxValue ? VarintResult::ok : VarintResult::bad;
  }
  // Two bytes, the second a non-zero last group: most attribute ids and lengths.
  if (avail >= 2 && p[1] - 1u < 0x7fu) {
    v = (p[0] & 0x7fu) | (std::uint64_t{p[1]} << 7);
    n = 2;
    return v <= maxValue ? VarintResult::ok : VarintResult::bad;
  }
  const std::size_t most = maxValue > 0xffffffffu ? maxVarint64 : maxVarint32;
  std::uint64_t r = 0;
  for (std::size_t i = 0; i < most; ++i) {
    if (i == avail) return VarintResult::short_;
    const std::uint8_t b = p[i];
    const unsigned shift = static_cast<unsigned>(7 * i);
    const std::uint64_t group = b & 0x7fu;
    if (shift == 63 && group > 1) return VarintResult::bad;
    r |= group << shift;
    if (b < 0x80) {
      if (i > 0 && b == 0) return VarintResult::bad;  // a zero last group: overlong
      if (r > maxValue) return VarintResult::bad;
      v = r;
      n = i + 1;
      return VarintResult::ok;
    }
  }
  return VarintResult::bad;
}

// The attribute id of a common header at p, whose flags and one-byte entity id are
// checked already (3 readable bytes at least, `left` in all): one or two bytes, which go
// to `attribute` with the sign of the flags. The header's size, or 0 for any other header.
[[gnu::always_inline]] inline std::size_t commonAttributeId(const std::uint8_t* p, std::size_t left,
                                                            std::uint32_t& attribute) noexcept {
  std::uint32_t magnitude = p[2];
  std::size_t n = 3;
  if (magnitude >= 0x80) {
    if (left < 4 || p[3] - 1u >= 0x7fu) return 0;
    magnitude = (magnitude & 0x7fu) | (std::uint32_t{p[3]} << 7);
    n = 4;
  }
  if (p[0] & headerNegative) {
    if (magnitude == 0) return 0;
    magnitude = 0u - magnitude;
  }
  attribute = magnitude;
  return n;
}

// The text of errno value e.
std::string errnoText(int e);

}  // namespace Vek::NboAttrLog::detail

namespace Vek::NboAttrLog {

[[gnu::always_inline]] inline const std::uint8_t* In::shortFrame() const noexcept {
  const std::size_t at = consumed_;
  const std::size_t end = recordEnd_;
  if (at >= end) return nullptr;
  const std::uint8_t* const p = buf_.data() + at;
  const std::size_t len = p[0];
  if (len - 4 >= recordSpan_ || at + len >= end) return nullptr;
  return p;
}

[[gnu::always_inline]] inline bool In::recordOpen(Record& r) noexcept {
  using namespace detail;
  const std::uint8_t* const p = shortFrame();
  if (!p) return false;
  const std::size_t at = consumed_;
  const std::size_t len = p[0];
  // The whole frame is in the buffer, its first 4 bytes at least. A record's flags (the
  // mark, no options and kind, the token 1 and not the token 2) and a one-byte entity id.
  constexpr unsigned mask = headerMarkMask | headerExtra | headerRecord | headerMarker | 0x8000u;
  const unsigned flags = p[1];
  if (((flags | (unsigned{p[2]} << 8)) & mask) != (headerMark | headerRecord)) return false;
  // The attribute id: one byte, or two whose second is a non-zero last group.
  std::uint32_t attribute = p[3];
  std::size_t n = 3;
  if (attribute >= 0x80) {
    const std::uint32_t high = p[4];
    if (high - 1u >= 0x7fu) return false;
    attribute = (attribute & 0x7fu) | (high << 7);
    n = 4;
  }
  if (flags & headerNegative) [[unlikely]] {
    if (attribute == 0) return false;
    attribute = 0u - attribute;
  }
  recordOpened(at, len, n);
  r.entityId = p[2];
  r.attributeId = static_cast<AttributeId>(attribute);
  r.size = static_cast<unsigned>(len - n);
  std::memcpy(&r.head, p + 1, sizeof r.head);
  r.headerSize = static_cast<unsigned>(n);
  return true;
}

[[gnu::always_inline]] inline bool In::recordOpenLike(Record& r) noexcept {
  const std::uint8_t* const p = shortFrame();
  if (!p) return false;
  const std::size_t at = consumed_;
  const std::size_t len = p[0];
  // Bytes 1 to 4 are within the frame; the same bytes decode to the same header.
  std::uint32_t head;
  std::memcpy(&head, p + 1, sizeof head);
  if (head != r.head) return false;
  recordOpened(at, len, r.headerSize);
  r.size = static_cast<unsigned>(len - r.headerSize);
  return true;
}

[[gnu::always_inline]] inline void In::recordOpened(std::size_t at, std::size_t len,
                                                    std::size_t n) noexcept {
  held_ = at;
  body_ = at + 1;
  size_ = limit_ = readLimit_ = len;
  pos_ = n;
  consumed_ = at + 1 + len;
  lastIdAt_ = noPosition;
  tokenAt_ = n;
  anchors_ = 1;
  headerToken_ = static_cast<std::uint8_t>(TransactToken::begin);
  headerTokenRead_ = true;
  endTokenRead_ = false;
  open_ = true;
  failed_ = false;
  ++messagesReceived_;
}

}  // namespace Vek::NboAttrLog
