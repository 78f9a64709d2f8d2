// A copy of a few bytes without a call.
#pragma once

#include <cstddef>
#include <cstring>

namespace Vek::detail {

// Copies n bytes; up to 64 as two overlapping moves of a fixed size, more with memcpy.
[[gnu::always_inline]] inline void copyShort(void* to, const void* from, std::size_t n) noexcept {
  auto* t = static_cast<unsigned char*>(to);
  const auto* f = static_cast<const unsigned char*>(from);
  if (n - 8 <= 8) {  // 8 to 16 bytes, the common key
    std::memcpy(t, f, 8);
    std::memcpy(t + n - 8, f + n - 8, 8);
  } else if (n > 64) {
    std::memcpy(t, f, n);
  } else if (n >= 32) {
    std::memcpy(t, f, 32);
    std::memcpy(t + n - 32, f + n - 32, 32);
  } else if (n >= 16) {
    std::memcpy(t, f, 16);
    std::memcpy(t + n - 16, f + n - 16, 16);
  } else if (n >= 4) {
    std::memcpy(t, f, 4);
    std::memcpy(t + n - 4, f + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) t[i] = f[i];
  }
}

}  // namespace Vek::detail
