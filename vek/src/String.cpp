#include <Vek/String.h>

#include <cstring>
#include <new>
#include <ostream>

#include <Vek/PtrInterface.h>

namespace Vek {

StringN::StringN(std::string_view bytes) : d_(bytes.empty() ? nullptr : block(bytes)) {}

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
