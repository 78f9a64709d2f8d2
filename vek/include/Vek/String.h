// Counted byte strings: String8 (text values, keys, messages) and Name (entity names).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <Vek/Export.h>
#include <Vek/PtrInterface.h>
#include <Vek/detail/Bytes.h>

namespace Vek {

class VekType;

// Shared implementation of String8 and Name: a counted, immutable byte block shared on
// copy. The empty string owns no block.
class VEK_EXPORT StringN {
 public:
  class IteratorConst;

  // The framework's 32-bit string hash. Inline: lookups hash a key per change.
  [[gnu::always_inline]] static std::uint32_t hash(std::string_view bytes) noexcept;

  StringN() noexcept = default;
  StringN(const StringN& o) noexcept : d_(o.d_) { retain(); }
  StringN(StringN&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
  StringN& operator=(const StringN& o) noexcept {
    StringN(o).swap(*this);
    return *this;
  }
  StringN& operator=(StringN&& o) noexcept {
    StringN(std::move(o)).swap(*this);
    return *this;
  }
  ~StringN() { release(); }

  std::string_view view() const noexcept {
    return d_ ? std::string_view(d_->bytes, d_->size) : std::string_view();
  }
  operator std::string_view() const noexcept { return view(); }
  std::string string() const { return std::string(view()); }
  // NUL-terminated bytes (the string may itself hold NUL bytes).
  const char* c_str() const noexcept { return d_ ? d_->bytes : ""; }
  const char* data() const noexcept { return c_str(); }
  std::size_t size() const noexcept { return d_ ? d_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  IteratorConst begin() const noexcept;
  IteratorConst end() const noexcept;

  // The hash of the bytes, computed once per shared block. Inline, as the hash of bytes.
  [[gnu::always_inline]] std::uint32_t hash() const noexcept;
  // True when both share one block (or both are empty).
  bool sharesData(const StringN& o) const noexcept { return d_ == o.d_; }

  void swap(StringN& o) noexcept { std::swap(d_, o.d_); }

  friend bool operator==(const StringN& a, const StringN& b) noexcept { return equal(a, b); }
  // a == b, always inline: for the lookups that compare one key per change.
  [[gnu::always_inline]] static bool equal(const StringN& a, const StringN& b) noexcept {
    if (a.d_ == b.d_) return true;
    // Only an empty string has no block.
    if (!a.d_ || !b.d_ || a.d_->size != b.d_->size) return false;
    return sameBytes(a.d_->bytes, b.d_->bytes, a.d_->size);
  }
  // a == b for strings of up to shortEqual bytes, without a call; false for longer ones.
  static constexpr std::size_t shortEqual = 32;
  [[gnu::always_inline]] static bool equalShort(const StringN& a, const StringN& b) noexcept {
    if (a.d_ == b.d_) return true;
    if (!a.d_ || !b.d_ || a.d_->size != b.d_->size || a.d_->size > shortEqual) return false;
    return sameBytes(a.d_->bytes, b.d_->bytes, a.d_->size);
  }
  [[gnu::always_inline]] friend bool operator==(const StringN& a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    return b.empty() || sameBytes(a.d_->bytes, b.data(), b.size());
  }
  friend bool operator==(const StringN& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator<(const StringN& a, const StringN& b) noexcept { return a.view() < b.view(); }
  friend bool operator>(const StringN& a, const StringN& b) noexcept { return b < a; }
  friend bool operator<=(const StringN& a, const StringN& b) noexcept { return !(b < a); }
  friend bool operator>=(const StringN& a, const StringN& b) noexcept { return !(a < b); }

 protected:
  // Inline: a short block comes from the pool's list without a call.
  [[gnu::always_inline]] explicit StringN(std::string_view bytes)
      : d_(bytes.empty() ? nullptr : block(bytes, 0)) {}
  // The hash of bytes, hash(bytes), already computed.
  struct KnownHash {
    std::uint32_t value;
  };
  [[gnu::always_inline]] StringN(std::string_view bytes, KnownHash hash)
      : d_(bytes.empty() ? nullptr : block(bytes, hash.value)) {}

 private:
  struct Data {
    std::uint32_t refs;
    mutable std::atomic<std::uint32_t> hash;  // 0: not yet computed
    std::size_t size;
    char bytes[1];
  };

  // The bytes of the block of a string of n bytes.
  static constexpr std::size_t blockBytes(std::size_t n) noexcept {
    return offsetof(Data, bytes) + n + 1;
  }
  // The longest string whose block the pool keeps, and the pool's size class of the
  // block of a string of n bytes, up to that length.
  static constexpr std::size_t pooledSize = detail::AllocPool::maxBlock - offsetof(Data, bytes) - 1;
  static constexpr std::size_t poolClass(std::size_t n) noexcept {
    return (n + offsetof(Data, bytes) + 1 - detail::AllocPool::minBlock +
            detail::AllocPool::granule - 1) /
           detail::AllocPool::granule;
  }
  // A new block of the bytes (at least one) and their hash (0: not yet computed), counted
  // once; a short one from the pool's list inline, any other out of line.
  [[gnu::always_inline]] static Data* block(std::string_view bytes, std::uint32_t hash);
  static Data* blockSlow(std::string_view bytes, std::uint32_t hash);
  [[gnu::always_inline]] static Data* filled(void* m, std::string_view bytes,
                                             std::uint32_t hash) noexcept;
  // The first and the last word of n bytes (a word to two words long) are equal.
  template <class Word>
  static bool sameEnds(const char* a, const char* b, std::size_t n) noexcept {
    Word a0, a1, b0, b1;
    std::memcpy(&a0, a, sizeof(Word));
    std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b0, b, sizeof(Word));
    std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  // Equal bytes, n of them (at least one); up to 16 bytes (the common key) compare as two
  // overlapping words or half-words, up to 32 as the first and the last 16, inline.
  [[gnu::always_inline]] static bool sameBytes(const char* a, const char* b,
                                               std::size_t n) noexcept {
    if (n - 8 <= 8) return sameEnds<std::uint64_t>(a, b, n);
    if (n - 17 <= 15) {
      return sameEnds<std::uint64_t>(a, b, 16) &&
             sameEnds<std::uint64_t>(a + n - 16, b + n - 16, 16);
    }
    if (n > 32) return std::memcmp(a, b, n) == 0;
    if (n >= 4) return sameEnds<std::uint32_t>(a, b, n);
    return a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1];
  }
  void retain() const noexcept {
    if (!d_) return;
    if (threadSafe()) {
      __atomic_fetch_add(&d_->refs, 1u, __ATOMIC_RELAXED);
    } else {
      ++d_->refs;
    }
  }
  // Inline: most releases only count down.
  [[gnu::always_inline]] void release() noexcept {
    if (!d_) return;
    const std::uint32_t after =
        threadSafe() ? __atomic_sub_fetch(&d_->refs, 1u, __ATOMIC_ACQ_REL) : --d_->refs;
    if (after == 0) destroy(d_);
    d_ = nullptr;
  }
  static bool threadSafe() noexcept { return VFPtrInterface::enableThreadSafePointers; }
  static void destroy(Data* d) noexcept {
    const std::size_t n = d->size;
    if (n <= pooledSize && detail::allocPool.keep(d, poolClass(n))) return;
    detail::freeSlow(d, blockBytes(n));
  }

  Data* d_ = nullptr;
};

// A read cursor over the bytes of a string. A class rather than a plain pointer, so that
// a `const char*` variable never binds where a text cursor is expected (the text
// constructors of value types take `IteratorConst&`). Converts to `const char*` for
// dereference, arithmetic and comparison.
class StringN::IteratorConst {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  constexpr IteratorConst() noexcept = default;
  constexpr IteratorConst(const char* p) noexcept : p_(p) {}
  constexpr operator const char*() const noexcept { return p_; }
  constexpr const char* ptr() const noexcept { return p_; }
  constexpr const char& operator*() const noexcept { return *p_; }

  constexpr IteratorConst& operator++() noexcept {
    ++p_;
    return *this;
  }
  constexpr IteratorConst operator++(int) noexcept { return IteratorConst(p_++); }
  constexpr IteratorConst& operator--() noexcept {
    --p_;
    return *this;
  }
  constexpr IteratorConst& operator+=(std::ptrdiff_t n) noexcept {
    p_ += n;
    return *this;
  }
  constexpr IteratorConst& operator-=(std::ptrdiff_t n) noexcept {
    p_ -= n;
    return *this;
  }

 private:
  const char* p_ = nullptr;
};

namespace detail {

inline std::uint64_t hashLoad64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t hashLoad32(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The 128-bit product of a and b, its halves folded together.
inline std::uint64_t hashFold(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
#else
  const std::uint64_t al = a & 0xffffffffu, ah = a >> 32, bl = b & 0xffffffffu, bh = b >> 32;
  const std::uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
  const std::uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
  const std::uint64_t lo = (mid << 32) | (ll & 0xffffffffu);
  const std::uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  return lo ^ hi;
#endif
}

inline constexpr std::uint64_t hashK0 = 0x9e3779b97f4a7c15u;
inline constexpr std::uint64_t hashK1 = 0xbf58476d1ce4e5b9u;
inline constexpr std::uint64_t hashK2 = 0x94d049bb133111ebu;

}  // namespace detail

// Whole words at a time: a key of up to 16 bytes is read as two (overlapping) words, a
// longer one 16 bytes per step, and the last multiplication spreads every byte over every
// bit of the result (the low ones pick a map's bucket).
inline std::uint32_t StringN::hash(std::string_view bytes) noexcept {
  using namespace detail;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::uint64_t a, b;
  if (n <= 16) {
    if (n >= 8) {
      a = hashLoad64(p);
      b = hashLoad64(p + n - 8);
    } else if (n >= 4) {
      a = hashLoad32(p);
      b = hashLoad32(p + n - 4);
    } else if (n > 0) {
      a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    std::uint64_t s = hashK0;
    do {
      s = hashFold(hashLoad64(p) ^ hashK1, hashLoad64(p + 8) ^ s);
      p += 16;
      n -= 16;
    } while (n > 16);
    a = hashLoad64(p + n - 16) ^ s;
    b = hashLoad64(p + n - 8);
  }
  const std::uint64_t h = hashFold(
      hashFold(a ^ hashK1, b ^ hashK2) ^ static_cast<std::uint64_t>(bytes.size()) ^ hashK0, hashK2);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

inline StringN::Data* StringN::filled(void* m, std::string_view bytes,
                                      std::uint32_t hash) noexcept {
  const std::size_t n = bytes.size();
  auto* d = static_cast<Data*>(m);
  d->refs = 1;
  new (&d->hash) std::atomic<std::uint32_t>(hash);
  d->size = n;
  // The source, opaque to the compiler: inlined into a caller that copies from a small
  // array, the branches for longer strings would draw bounds warnings.
  const char* from = bytes.data();
  asm("" : "+r"(from));
  Vek::detail::copyShort(d->bytes, from, n);
  d->bytes[n] = '\0';
  return d;
}

// The counted objects' allocator: a key's bytes then lie next to the entry made for it.
inline StringN::Data* StringN::block(std::string_view bytes, std::uint32_t hash) {
  const std::size_t n = bytes.size();
  if (n <= pooledSize) {
    if (void* m = detail::allocPool.take(poolClass(n))) return filled(m, bytes, hash);
  }
  return blockSlow(bytes, hash);
}

inline std::uint32_t StringN::hash() const noexcept {
  if (!d_) return hash(std::string_view());
  std::uint32_t h = d_->hash.load(std::memory_order_relaxed);
  if (h == 0) {
    h = hash(view());
    d_->hash.store(h, std::memory_order_relaxed);
  }
  return h;
}

inline StringN::IteratorConst StringN::begin() const noexcept { return c_str(); }
inline StringN::IteratorConst StringN::end() const noexcept { return c_str() + size(); }

class VEK_EXPORT String8 : public StringN {
 public:
  String8() noexcept = default;
  // Inline, like the sized forms: the length of a constant string is then known.
  [[gnu::always_inline]] String8(const char* s)
      : StringN(s ? std::string_view(s) : std::string_view()) {}
  // Inline: the sized forms build keys and values per change.
  [[gnu::always_inline]] String8(const char* s, std::size_t n) : StringN(std::string_view(s, n)) {}
  [[gnu::always_inline]] String8(std::string_view s) : StringN(s) {}
  [[gnu::always_inline]] String8(const std::string& s) : StringN(std::string_view(s)) {}
  // Shares the bytes of any counted string (a Name included).
  explicit String8(const StringN& s) noexcept : StringN(s) {}

  // The bytes, whose hash StringN::hash(bytes) the caller has computed already (a lookup
  // by the bytes did), so that the string need not hash them again.
  [[gnu::always_inline]] static String8 withHash(std::string_view bytes, std::uint32_t hash) {
    return String8(bytes, KnownHash{hash});
  }

 private:
  [[gnu::always_inline]] String8(std::string_view bytes, KnownHash hash) : StringN(bytes, hash) {}
};

class VEK_EXPORT Name : public StringN {
 public:
  Name() noexcept = default;
  Name(const char* s) : StringN(s ? std::string_view(s) : std::string_view()) {}
  Name(const char* s, std::size_t n) : StringN(std::string_view(s, n)) {}
  Name(std::string_view s) : StringN(s) {}
  Name(const std::string& s) : StringN(std::string_view(s)) {}
  explicit Name(const StringN& s) noexcept : StringN(s) {}

  // The framework's descriptor of names (Registry.h), Builtin<Name>'s.
  static const VekType* _fwkType();
};

VEK_EXPORT std::ostream& operator<<(std::ostream& os, const StringN& s);

// The concatenation of the given byte strings.
VEK_EXPORT String8 concat(std::initializer_list<std::string_view> parts);

inline String8 operator+(const StringN& a, std::string_view b) { return concat({a.view(), b}); }
inline String8 operator+(std::string_view a, const StringN& b) { return concat({a, b.view()}); }
inline String8 operator+(const StringN& a, const StringN& b) {
  return concat({a.view(), b.view()});
}

}  // namespace Vek

template <>
struct std::hash<Vek::String8> {
  std::size_t operator()(const Vek::String8& s) const noexcept { return s.hash(); }
};
template <>
struct std::hash<Vek::Name> {
  std::size_t operator()(const Vek::Name& s) const noexcept { return s.hash(); }
};
