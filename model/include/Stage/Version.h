#pragma once

#include <Stage/Export.h>

namespace Stage {

// The library's version, "major.minor.patch".
STAGE_EXPORT const char* version() noexcept;

}  // namespace Stage
