// Hand-written behaviour of the model's value types.
#pragma once

#include <cstdint>

#include <Vek/String.h>

namespace Stage::detail {

// The hash of a StageInfo: its two string hashes combined, then the final mixing steps
// of the one-at-a-time hash. Symmetric in the two fields; 0 when they are equal.
inline std::uint32_t stageInfoHash(const Vek::String8& stageClass, const Vek::String8& stage) {
  std::uint32_t x = stageClass.hash() ^ stage.hash();
  x += x << 3;
  x ^= x >> 11;
  x += x << 15;
  return x;
}

}  // namespace Stage::detail
