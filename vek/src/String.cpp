#include <Vek/String.h>

#include <cstring>
#include <new>
#include <ostream>

#include <Vek/PtrInterface.h>

namespace Vek {

namespace {

// Copies n bytes; up to 16 (the common key) as two overlapping words or half-words.
void copyBytes(char* to, const char* from, std::size_t n) noexcept {
  if (n >= 8 && n <= 16) {
    std::uint64_t w0, w1;
    std::memcpy(&w0, from, 8);
    std::memcpy(&w1, from + n - 8, 8);
    std::memcpy(to, &w0, 8);
    std::memcpy(to + n - 8, &w1, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t w0, w1;
    std::memcpy(&w0, from, 4);
    std::memcpy(&w1, from + n - 4, 4);
    std::memcpy(to, &w0, 4);
    std::memcpy(to + n - 4, &w1, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

}  // namespace

StringN::StringN(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return;
  // The counted objects' allocator: a key's bytes then lie next to the entry made for it.
  auto* d = static_cast<Data*>(VFPtrInterface::operator new(offsetof(Data, bytes) + n + 1));
  d->refs = 1;
  new (&d->hash) std::atomic<std::uint32_t>(0);
  d->size = n;
  copyBytes(d->bytes, bytes.data(), n);
  d->bytes[n] = '\0';
  d_ = d;
}

std::uint32_t StringN::computeHash() const noexcept {
  if (!d_) {
    static const std::uint32_t empty = hash(std::string_view());
    return empty;
  }
  std::uint32_t h = d_->hash.load(std::memory_order_relaxed);
  if (h == 0) {
    h = hash(view());
    d_->hash.store(h, std::memory_order_relaxed);
  }
  return h;
}

void StringN::destroy(Data* d) noexcept {
  VFPtrInterface::operator delete(d, offsetof(Data, bytes) + d->size + 1);
}

std::ostream& operator<<(std::ostream& os, const StringN& s) { return os << s.view(); }

String8 concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  out.reserve(n);
  for (auto p : parts) out += p;
  return String8(out);
}

}  // namespace Vek
