// Heap in use as the C library's allocator counts it: chunk headers, rounding and large
// mapped blocks included, so that bytes per entry compare what each side really costs.
#pragma once

#include <malloc.h>

#include <cstddef>

namespace bench {

inline std::size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace bench
