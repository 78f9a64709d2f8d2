/*
 * Serves the version text compiled into the library.
 */
#include <Stage/Version.h>

namespace Stage {

// STAGE_VERSION_STRING must come from the build's compiler flags; neither header defines it.
const char* version() noexcept { return STAGE_VERSION_STRING; }

}  // namespace Stage
