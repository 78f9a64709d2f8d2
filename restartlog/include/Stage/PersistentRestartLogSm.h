// The restart-log state machine: constructing it replays the restart log.
#pragma once

#include <Vek/Activity.h>
#include <Vek/Ptr.h>
#include <Vek/PtrInterface.h>
#include <Vek/Registry.h>
#include <Vek/Types.h>

#include <Stage/Export.h>

namespace Stage {

// Reports every line of every record file in the restart-log directory once through the
// system-log message KORVALDE_PERSISTENT_RESTART_LOG_REQUEST and deletes the files, when
// constructed and on every handleInitialized(). A counted object, not an entity: no
// reactors, no attribute log.
class STAGE_EXPORT PersistentRestartLogSm : public Vek::PtrInterface {
 public:
  static constexpr Vek::AttributeId vekFwkActivityAttrId = 0;
  static constexpr Vek::AttributeId initializedAttrId = 130;
  static constexpr Vek::AttributeId handleInitializedAttrId = 131;

  // A new state machine (its construction runs the replay) with notifications on; the
  // result holds its only reference. An exception of the replay passes out and leaves no
  // state machine.
  static Vek::Ptr<PersistentRestartLogSm> PersistentRestartLogSmIs();

  PersistentRestartLogSm(const PersistentRestartLogSm&) = delete;
  PersistentRestartLogSm& operator=(const PersistentRestartLogSm&) = delete;

  // The state machine runs in no activity of its own.
  Vek::Ptr<Vek::ActivityConfig> vekFwkActivity() noexcept { return nullptr; }
  Vek::Ptr<Vek::ActivityConfig> vekFwkActivity() const noexcept { return nullptr; }

  // A flag for generic clients; nothing in the library reads it.
  bool initialized() const noexcept { return initialized_; }
  void initializedIs(bool b) noexcept { initialized_ = b; }

  // The replay, run by the constructor; every call works on what the directory holds
  // then. Only regular files are replayed. A file is locked (flock) while it is read and
  // removed, so that writers and other replays in other processes lose or repeat no
  // record; it is removed once it has been read to its end, and kept for the next replay
  // when it cannot be opened, locked at once or read. Throws Vek::InternalException
  // "PersistentRestartLogSm::handleInitialized: failed to mkdir <dir>" (also for a
  // symbolic link in place of the directory, which is never followed), "... stat <dir>
  // failed" or "... failed to opendir <dir>" before touching any record file; an
  // exception of the system log leaves the replay too, keeping the file being replayed
  // and those after it.
  void handleInitialized();

  // The type's descriptor, created on first use and never destroyed.
  class STAGE_INTERNAL _Type;
  static Vek::VekType* _fwkType();
  const Vek::VekType* fwkType() const override;
  // The generic wrapper, internal to the library.
  class STAGE_INTERNAL GenericIf_;

  // Sets or clears the notification-active flag; a call that changes nothing does nothing.
  void hasNotificationActiveIs(bool on) override;
  ~PersistentRestartLogSm() override;
  // Marks or unmarks the object for deletion when on differs from its mark.
  virtual void vekDoZombieReactors(bool on);

 protected:
  PersistentRestartLogSm();

 private:
  bool initialized_ = false;
};

// The factory of the state machine: PersistentRestartLogSm::PersistentRestartLogSmIs().
STAGE_EXPORT Vek::Ptr<PersistentRestartLogSm> persistentRestartLogSmFactory();

}  // namespace Stage
