#include <Stage/Version.h>

namespace Stage {

const char* version() noexcept { return "0.1.0"; }

}  // namespace Stage
