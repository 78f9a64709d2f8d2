// Basic value types of the framework.
#pragma once

#include <cstdint>

#include <Vek/Export.h>

namespace Vek {

// Attribute number within a type; negated on the attribute log to delete an entry.
using AttributeId = std::int32_t;

// Id of an entity on one attribute-log connection.
using EntityId = std::uint64_t;

// Id of a type on the attribute log.
using TypeId = std::uint32_t;

// A time in seconds.
using Seconds = double;

// Framework attribute ids shared by every entity type.
inline constexpr AttributeId fwkKeyAttrId = 0;
inline constexpr AttributeId zeroReferencesAttrId = 5;
inline constexpr AttributeId isNondestructingAttrId = 6;
inline constexpr AttributeId vekHasAttrLogInterfaceAttrId = 154;

// Reverses the order of the 32 bits of x.
constexpr std::uint32_t bitReverse(std::uint32_t x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
  return (x >> 16) | (x << 16);
}

}  // namespace Vek
