/*
 * Allocates and fills pooled string blocks, prints strings to streams and joins string pieces.
 */
#include <Vek/String.h>

#include <cstring>
#include <new>
#include <ostream>

#include <Vek/PtrInterface.h>

namespace Vek {

StringN::Data* StringN::blockSlow(std::string_view bytes, std::uint32_t hash) {
  // The inline block's size class and bound are the pool's.
  static_assert([] {
    using detail::AllocPool;
    for (std::size_t n = 0; n <= pooledSize; ++n) {
      const std::size_t size = blockBytes(n);
      if (!AllocPool::fits(size) || poolClass(n) != AllocPool::classOf(size)) return false;
    }
    // A text one byte longer must miss the pool, which makes pooledSize the exact bound and not
    // just a length that happens to fit.
    return !AllocPool::fits(blockBytes(pooledSize + 1));
  }());
  return filled(VFPtrInterface::operator new(blockBytes(bytes.size())), bytes, hash);
}

std::ostream& operator<<(std::ostream& os, const StringN& s) { return os << s.view(); }

String8 concat(std::initializer_list<std::string_view> parts) {
  // The sizes are summed first so that the appends need no regrowth.
  std::string out;
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  out.reserve(n);
  for (auto p : parts) out += p;
  return String8(out);
}

}  // namespace Vek
