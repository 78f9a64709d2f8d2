// The bit mixers of the framework's hashes: one byte step of the string hash and the
// final avalanches of 32-bit hashes.
#pragma once

#include <cstdint>

namespace Vek::detail {

// FNV-1a on 32 bits: start at fnvBasis, then one step per byte.
inline constexpr std::uint32_t fnvBasis = 2166136261u;

constexpr std::uint32_t fnvStep(std::uint32_t h, unsigned char c) noexcept {
  return (h ^ c) * 16777619u;
}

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

// The last step of the string hash, after the bytes.
constexpr std::uint32_t stringFinish(std::uint32_t h) noexcept {
  return avalanche<16, 0x85ebca6bu, 13, 0xc2b2ae35u, 16>(h);
}

// The key hash of a 32-bit integer.
constexpr std::uint32_t intFinish(std::uint32_t h) noexcept {
  return avalanche<16, 0x7feb352du, 15, 0x846ca68bu, 16>(h);
}

}  // namespace Vek::detail
