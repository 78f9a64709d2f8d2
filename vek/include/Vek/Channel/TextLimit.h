// The longest text that a chunked text attribute carries, for both ends of a connection:
// the attribute's mutator refuses a longer value, and a receiver drops a text that grows
// past it.
#pragma once

#include <cstddef>
#include <string_view>

#include <Vek/Export.h>

namespace Vek::NboAttrLog {

inline constexpr std::size_t maxTextSize = std::size_t(16) << 20;

// Vek::RangeException naming the attribute, the size and the limit when size is above
// maxTextSize.
VEK_EXPORT void textSizeCheck(std::size_t size, std::string_view attribute);

}  // namespace Vek::NboAttrLog
