/*
 * Turns wire item tags and errno values into readable text, and holds the out-of-line destructor
 * of Connection::Out.
 */
#include <Vek/Channel/Wire.h>

#include <cstring>

#include "Codec.h"

namespace Vek {

Connection::Out::~Out() = default;

namespace NboAttrLog {

// Copying into a std::string keeps the text intact when a later strerror call reuses its buffer.
std::string detail::errnoText(int e) { return std::strerror(e); }

// Returns string literals, so callers never free the result.
const char* itemTagName(ItemTag tag) noexcept {
  switch (tag) {
    case ItemTag::none:
      return "nothing";
    case ItemTag::header:
      return "header";
    case ItemTag::token:
      return "token";
    case ItemTag::boolean:
      return "bool";
    case ItemTag::float64:
      return "double";
    case ItemTag::int32:
      return "int";
    case ItemTag::uint32:
      return "u32";
    case ItemTag::uint64:
      return "u64";
    case ItemTag::string:
      return "string";
    case ItemTag::typeId:
      return "TypeId";
    case ItemTag::entityId:
      return "EntityId";
    case ItemTag::uint16:
      return "u16";
    case ItemTag::section:
      return "section";
    case ItemTag::slice:
      return "text slice";
  }
  // Reached only by values matching no case, such as a corrupt tag cast to ItemTag.
  return "unknown";
}

}  // namespace NboAttrLog
}  // namespace Vek
