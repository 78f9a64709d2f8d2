// The final avalanches of the framework's 32-bit hashes.
#pragma once

#include <cstdint>

namespace Vek::detail {

// Two xor-shift-multiply rounds and a last xor-shift: every bit of the result depends on
// every bit of h.
template <int S1, std::uint32_t M1, int S2, std::uint32_t M2, int S3>
constexpr std::uint32_t avalanche(std::uint32_t h) noexcept {
  h ^= h >> S1;
  h *= M1;
  h ^= h >> S2;
  h *= M2;
  h ^= h >> S3;
  return h;
}

// The key hash of a 32-bit integer.
constexpr std::uint32_t intFinish(std::uint32_t h) noexcept {
  return avalanche<16, 0x7feb352du, 15, 0x846ca68bu, 16>(h);
}

}  // namespace Vek::detail
