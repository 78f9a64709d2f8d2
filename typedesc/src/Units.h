// The registrations of the library's source units. Each runs once, while the framework's
// introspection registry is attached and enabled; the units' descriptor accessors and
// load-time initialisers call them. Exported for the tests; not installed.
#pragma once

#include <Stage/Export.h>

namespace Stage {

STAGE_EXPORT void vekInitStage();
STAGE_EXPORT void vekInitFatalError();
STAGE_EXPORT void vekInitPersistentRestartLogSm();
STAGE_EXPORT void vekInitPersistentRestartLog();

}  // namespace Stage
