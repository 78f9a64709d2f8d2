#include <Stage/PersistentRestartLog.h>

#include <ostream>

namespace Stage {

Vek::String8 valueToStrep(const PersistentRestartLogConstants&) { return Vek::String8(); }

std::ostream& operator<<(std::ostream& os, const PersistentRestartLogConstants& v) {
  return os << valueToStrep(v);
}

}  // namespace Stage
