// The persistent restart log: its constants, the directory rule and writer
// (PersistentRestartLogUtils.h) and the replaying state machine (PersistentRestartLogSm.h).
#pragma once

#include <iosfwd>

#include <Vek/Registry.h>
#include <Vek/String.h>
#include <Vek/Types.h>

#include <Stage/Export.h>
#include <Stage/PersistentRestartLogSm.h>
#include <Stage/PersistentRestartLogUtils.h>

namespace Stage {

// Value type Stage::PersistentRestartLogConstants: the constants of the restart-log
// directory. It holds no data; every value equals every other.
class STAGE_EXPORT PersistentRestartLogConstants {
 public:
  // Attribute ids.
  static constexpr Vek::AttributeId primaryPersistentFsAttrId = 2;
  static constexpr Vek::AttributeId secondaryPersistentFsAttrId = 3;
  static constexpr Vek::AttributeId simulationPersistentFsEnvAttrId = 4;
  static constexpr Vek::AttributeId persistentRestartPathAttrId = 5;

  PersistentRestartLogConstants() = default;
  // Parses the value text form "Value('Stage::PersistentRestartLogConstants', ** {})"
  // from pos, which it leaves after what it consumed.
  PersistentRestartLogConstants(Vek::String8::IteratorConst& pos,
                                Vek::String8::IteratorConst const& end);

  static Vek::String8 primaryPersistentFs() { return Vek::String8("/archive"); }
  static Vek::String8 secondaryPersistentFs() { return Vek::String8("/mnt/flash/persist"); }
  static Vek::String8 simulationPersistentFsEnv() { return Vek::String8("PERSISTENT_LOG_DIR"); }
  static Vek::String8 persistentRestartPath() { return Vek::String8("persistentRestartLog"); }

  // The type's descriptor, created on first use and never destroyed.
  class STAGE_INTERNAL _Type;
  static Vek::VekType* _fwkType();
  const Vek::VekType* fwkType() const;
  // The generic wrapper, internal to the library.
  class STAGE_INTERNAL GenericIf_;

  bool operator==(const PersistentRestartLogConstants&) const { return true; }
  bool operator!=(const PersistentRestartLogConstants& o) const { return !(*this == o); }
};

// The text form: the empty string.
STAGE_EXPORT Vek::String8 valueToStrep(const PersistentRestartLogConstants& v);
STAGE_EXPORT std::ostream& operator<<(std::ostream& os, const PersistentRestartLogConstants& v);

}  // namespace Stage
