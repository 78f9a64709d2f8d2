#include <Vek/String.h>

#include <cstring>
#include <new>
#include <ostream>

#include <Vek/PtrInterface.h>

namespace Vek {

StringN::StringN(std::string_view bytes) {
  if (bytes.empty()) return;
  // The counted objects' allocator: a key's bytes then lie next to the entry made for it.
  void* mem = VFPtrInterface::operator new(offsetof(Data, bytes) + bytes.size() + 1);
  d_ = static_cast<Data*>(mem);
  d_->refs = 1;
  new (&d_->hash) std::atomic<std::uint32_t>(0);
  d_->size = bytes.size();
  std::memcpy(d_->bytes, bytes.data(), bytes.size());
  d_->bytes[bytes.size()] = '\0';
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
