/*
 * Lets generic clients reach the restart-log constants and the state machine through numbered
 * attributes instead of C++ calls. An operation arrives in attributeOp, passes the const check,
 * and is then dispatched on its attribute id; ids without a case go to the base class. The
 * constants are answered from static functions, while the state machine's attributes act on the
 * wrapped object, which may be absent. Building a state machine from a list, or invoking
 * handleInitialized, runs the replay and so removes record files.
 */
#include "PersistentRestartLogGenericIf.h"

#include <Vek/Registry.h>

namespace Stage {

namespace Rt = GenericIfRt;

// ---- PersistentRestartLogConstants ----

PersistentRestartLogConstants::GenericIf_::GenericIf_(PersistentRestartLogConstants value,
                                                      bool isConst)
    : ValueWrapper(value, isConst) {}

PersistentRestartLogConstants::GenericIf_::~GenericIf_() = default;

Vek::Ptr<Vek::GenericIf> PersistentRestartLogConstants::GenericIf_::genericIfListConstructor(
    const Vek::Ptr<const Vek::GenericIf>& list) {
  const Vek::GenericIf::ListReader args(list);
  args.end("PersistentRestartLogConstants");
  return genericIfIs(PersistentRestartLogConstants(), false);
}

Vek::Ptr<Vek::GenericIf> PersistentRestartLogConstants::GenericIf_::attributeOp(
    const AttributeOp& op, const Vek::Ptr<const Vek::GenericIf>& index,
    const Vek::Ptr<Vek::GenericIf>& arg) {
  using C = PersistentRestartLogConstants;
  checkConst(op);
  switch (op.attrId) {
    case 0:
      // A null result means the comparison helper did not handle the operation, which then falls
      // to the base class below.
      if (Vek::Ptr<Vek::GenericIf> r = comparisons<false>(op.opId, index)) return r;
      break;
    case primaryPersistentFsAttrId:
      // arg is not passed on, so a value sent with the operation is never looked at here.
      return Rt::readOnly<Vek::String8>(op.opId, index, isConst(), "primaryPersistentFs",
                                        [] { return C::primaryPersistentFs(); });
    case secondaryPersistentFsAttrId:
      return Rt::readOnly<Vek::String8>(op.opId, index, isConst(), "secondaryPersistentFs",
                                        [] { return C::secondaryPersistentFs(); });
    case simulationPersistentFsEnvAttrId:
      return Rt::readOnly<Vek::String8>(op.opId, index, isConst(), "simulationPersistentFsEnv",
                                        [] { return C::simulationPersistentFsEnv(); });
    case persistentRestartPathAttrId:
      return Rt::readOnly<Vek::String8>(op.opId, index, isConst(), "persistentRestartPath",
                                        [] { return C::persistentRestartPath(); });
    default:
      break;
  }
  return Vek::GenericIf::attributeOp(op, index, arg);
}

// ---- PersistentRestartLogSm ----

PersistentRestartLogSm::GenericIf_::GenericIf_(PersistentRestartLogSm* sm, bool isConst)
    : GenericIfObjectT(sm, isConst) {}

PersistentRestartLogSm::GenericIf_::~GenericIf_() = default;

Vek::Ptr<Vek::GenericIf> PersistentRestartLogSm::GenericIf_::genericIfListConstructor(
    const Vek::Ptr<const Vek::GenericIf>& list) {
  const Vek::GenericIf::ListReader args(list);
  // The list is checked before the factory is called, because the factory replays and deletes
  // record files: a wrong argument list must fail before that happens.
  args.end("PersistentRestartLogSm");
  const Vek::Ptr<PersistentRestartLogSm> sm = persistentRestartLogSmFactory();
  return Vek::VekType::genericIf(sm.ptr(), false);
}

void* PersistentRestartLogSm::GenericIf_::voidPtrIs(const Vek::VekType* type) const {
  if (type &&
      (type == PersistentRestartLogSm::_fwkType() || type == Vek::PtrInterface::_fwkType())) {
    // One address answers for both types, which relies on PtrInterface being the only base class.
    // The cast drops const because the result is a plain void pointer; isConst() is not consulted
    // here.
    return const_cast<PersistentRestartLogSm*>(obj());
  }
  throwTypeException("PersistentRestartLogSm");
}

Vek::Ptr<Vek::GenericIf> PersistentRestartLogSm::GenericIf_::attributeOp(
    const AttributeOp& op, const Vek::Ptr<const Vek::GenericIf>& index,
    const Vek::Ptr<Vek::GenericIf>& arg) {
  checkConst(op);
  switch (op.attrId) {
    case initializedAttrId:
      // An index is refused first, whatever the operation, so a get with an index reports the bad
      // index even when the wrapper holds no state machine.
      if (index) throwBadIndexAttrException("initialized");
      if (op.opId == AttributeOp::get) return wrapValue(object().initialized(), isConst());
      if (op.opId == AttributeOp::set) {
        // The argument is converted before object() is called, so a bad value is reported ahead of
        // a missing state machine and leaves the flag unchanged.
        const bool v = argument<bool>(arg.ptr(), "initialized");
        object().initializedIs(v);
        return nullptr;
      }
      throwOpNotSupportedException("initialized", op.opId, false);
    case handleInitializedAttrId: {
      // Invocation comes as a get whose index carries the argument list: a get with an empty list
      // runs the replay, a set throws.
      if (op.opId != AttributeOp::get) {
        throwOpNotSupportedException("handleInitialized", op.opId, false);
      }
      if (isConst()) throwConstException();
      Rt::emptyArgList(op.opId, index, "handleInitialized");
      // Reached only after the checks above. An exception from the replay passes to the caller,
      // and success returns no value.
      object().handleInitialized();
      return nullptr;
    }
    default:
      // This also takes id 0, vekFwkActivity, which has no case above.
      return Vek::GenericIfPtrInterface::attributeOp(op, index, arg);
  }
}

}  // namespace Stage
