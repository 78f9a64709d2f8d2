// The generic wrappers of the restart-log types: of a PersistentRestartLogConstants value
// (the value-wrapper family) and of a PersistentRestartLogSm state machine (held counted).
#pragma once

#include <Vek/GenericIf.h>
#include <Vek/GenericIfWrapper.h>
#include <Vek/Ptr.h>

#include <Stage/PersistentRestartLog.h>
#include <Stage/PersistentRestartLogSm.h>

#include "ValueWrapper.h"

namespace Stage {

// The wrapper of a PersistentRestartLogConstants: the comparisons of the value (every
// value equals every other) and the four constants, 2 to 5.
class PersistentRestartLogConstants::GenericIf_ final
    : public GenericIfRt::ValueWrapper<PersistentRestartLogConstants,
                                       PersistentRestartLogConstants::GenericIf_> {
 public:
  GenericIf_(PersistentRestartLogConstants value, bool isConst);
  ~GenericIf_() override;
  // The empty list only: a new non-const wrapper of the value.
  static Vek::Ptr<Vek::GenericIf> genericIfListConstructor(
      const Vek::Ptr<const Vek::GenericIf>& list);

  Vek::Ptr<Vek::GenericIf> attributeOp(const AttributeOp& op,
                                       const Vek::Ptr<const Vek::GenericIf>& index,
                                       const Vek::Ptr<Vek::GenericIf>& arg) override;
};

// The wrapper of a restart-log state machine, which it keeps alive (null allowed). It
// serves 130 initialized (get; set from a bool) and 131 handleInitialized (invoked with
// an empty argument list: the replay, run in the calling thread). Running the replay
// changes the restart-log directory, so a const wrapper refuses it with the const error.
// An operation that needs the state machine throws GenericIfNullObjectException on a
// wrapper of none, after the checks of its arguments.
class PersistentRestartLogSm::GenericIf_ final
    : public Vek::GenericIfObjectT<PersistentRestartLogSm, PersistentRestartLogSm::GenericIf_> {
 public:
  GenericIf_(PersistentRestartLogSm* sm, bool isConst);
  ~GenericIf_() override;
  // The empty list only: a new state machine (its construction replays the restart log),
  // wrapped non-const by its descriptor.
  static Vek::Ptr<Vek::GenericIf> genericIfListConstructor(
      const Vek::Ptr<const Vek::GenericIf>& list);

  // The state machine's descriptor and the counted-object descriptor only.
  void* voidPtrIs(const Vek::VekType* type) const override;
  Vek::Ptr<Vek::GenericIf> attributeOp(const AttributeOp& op,
                                       const Vek::Ptr<const Vek::GenericIf>& index,
                                       const Vek::Ptr<Vek::GenericIf>& arg) override;
};

}  // namespace Stage
