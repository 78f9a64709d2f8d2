// What every type's FlowOut shares: the dirty word and the rule of its initial debt.
#pragma once

#include <cstdint>
#include <initializer_list>

#include <Vek/Types.h>

#include <Stage/Export.h>

namespace Stage::AttrLog {

// One bit of a dirty word: the attribute it stands for and whether it is a synced bit
// (a keyed collection) rather than an owed bit.
struct DirtyBit {
  Vek::AttributeId id;
  bool synced;
};

// The dirty word of a flow that starts at `start`: it owes every attribute from `start`
// on (owed bits set, synced bits clear) and nothing before it. Ids and `start` compare
// as unsigned 32-bit numbers, so a negative start owes nothing.
constexpr std::uint32_t initialDirtyWord(Vek::AttributeId start,
                                         std::initializer_list<DirtyBit> bits) noexcept {
  std::uint32_t word = 0;
  std::uint32_t mask = 1;
  for (const DirtyBit& b : bits) {
    const bool from = static_cast<std::uint32_t>(start) <= static_cast<std::uint32_t>(b.id);
    if (from != b.synced) word |= mask;
    mask <<= 1;
  }
  return word;
}

// A 32-bit dirty word; the typed FlowOuts name its bits.
struct DirtyWord {
  std::uint32_t word = 0;

  bool bit(std::uint32_t mask) const noexcept { return (word & mask) != 0; }
  void bitIs(std::uint32_t mask, bool b) noexcept { word = b ? (word | mask) : (word & ~mask); }
};

}  // namespace Stage::AttrLog
