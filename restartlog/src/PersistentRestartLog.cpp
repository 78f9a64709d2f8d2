// The unit PersistentRestartLog: the restart-log constants, their descriptor and
// registration, and the unit's load-time initialiser.
#include <Stage/PersistentRestartLog.h>

#include <iostream>  // the unit's standard streams
#include <ostream>
#include <utility>

#include <Vek/ValueText.h>

#include "PersistentRestartLogGenericIf.h"
#include "Registration.h"
#include "Units.h"

namespace Stage {

// Nothing from the text is stored, as the value has no state to fill: the callback ignores the
// string it is given and answers false each time. Which texts are accepted, and where pos ends up,
// is therefore decided by parseValueText alone.
PersistentRestartLogConstants::PersistentRestartLogConstants(
    Vek::String8::IteratorConst& pos, Vek::String8::IteratorConst const& end) {
  Vek::parseValueText(pos, end, " 'Stage::PersistentRestartLogConstants'",
                      "PersistentRestartLogConstants", [](const Vek::String8&) { return false; });
}

Vek::String8 valueToStrep(const PersistentRestartLogConstants&) { return Vek::String8(); }

// Goes through valueToStrep so that the streamed form and the string form cannot drift apart.
std::ostream& operator<<(std::ostream& os, const PersistentRestartLogConstants& v) {
  return os << valueToStrep(v);
}

// The descriptor of Stage::PersistentRestartLogConstants.
class PersistentRestartLogConstants::_Type final : public Vek::VekType {
 public:
  _Type()
      : Vek::VekType(Vek::Name("PersistentRestartLogConstants"), nullptr, nullptr,
                     Vek::VekType::VekTypeFlags()) {}
  Vek::Ptr<Vek::GenericIf> genericIf(const void* value, bool isConst) const override;
  Vek::Ptr<Vek::GenericIf> genericIf(const Vek::GenericIf* list, bool isConst) const override;
  Vek::Ptr<Vek::GenericIf> genericIf(const Vek::String8& text, bool isConst) const override;
};

Vek::Ptr<Vek::GenericIf> PersistentRestartLogConstants::_Type::genericIf(const void* value,
                                                                         bool isConst) const {
  return PersistentRestartLogConstants::GenericIf_::genericIfFromAddress(value, isConst);
}

// The empty list only; the wrapper is non-const whatever is asked.
Vek::Ptr<Vek::GenericIf> PersistentRestartLogConstants::_Type::genericIf(const Vek::GenericIf* list,
                                                                         bool) const {
  // Takes a counted reference to the raw list for the length of the call, in the form the list
  // constructor expects.
  const Vek::Ptr<const Vek::GenericIf> hold(list);
  return PersistentRestartLogConstants::GenericIf_::genericIfListConstructor(hold);
}

Vek::Ptr<Vek::GenericIf> PersistentRestartLogConstants::_Type::genericIf(const Vek::String8& text,
                                                                         bool isConst) const {
  return PersistentRestartLogConstants::GenericIf_::genericIfFromText(text, isConst);
}

namespace {
// Both variables have constant initialisers, so they hold these values before any load-time
// constructor runs. That matters because another unit may ask for the descriptor while the library
// is still loading; a dynamic initialiser here could later overwrite what such an early call had
// set.
bool registered = false;
PersistentRestartLogConstants::_Type* descriptor = nullptr;
}  // namespace

Vek::VekType* PersistentRestartLogConstants::_fwkType() {
  // The initialiser passed here calls _fwkType() itself, so the two functions can be entered from
  // one another.
  return Vek::lazyFwkType(descriptor, &vekInitPersistentRestartLog);
}

const Vek::VekType* PersistentRestartLogConstants::fwkType() const { return _fwkType(); }

void vekInitPersistentRestartLog() {
  std::optional<detail::Registration> started = detail::Registration::start(registered);
  // An empty result means there is nothing to do in this call, so calling the function again is
  // harmless.
  if (!started) return;
  detail::Registration& r = *started;
  // The result is dropped; the call makes sure the descriptor exists before the namespace scope is
  // opened.
  PersistentRestartLogConstants::_fwkType();
  r.nameSpace("Stage");
  Vek::VekType* type = PersistentRestartLogConstants::_fwkType();
  r.valueType(type, sizeof(PersistentRestartLogConstants), {});
  const Vek::VekType* string8 = Vek::Builtin<Vek::String8>::_fwkType();
  // The four constants are described as strings under the same ids that GenericIf_::attributeOp
  // switches on. A new constant needs an entry here and a case there, or generic clients would see
  // it described but not served.
  r.plain(type, "primaryPersistentFs", string8, nullptr, detail::constantKind,
          PersistentRestartLogConstants::primaryPersistentFsAttrId);
  r.plain(type, "secondaryPersistentFs", string8, nullptr, detail::constantKind,
          PersistentRestartLogConstants::secondaryPersistentFsAttrId);
  r.plain(type, "simulationPersistentFsEnv", string8, nullptr, detail::constantKind,
          PersistentRestartLogConstants::simulationPersistentFsEnvAttrId);
  r.plain(type, "persistentRestartPath", string8, nullptr, detail::constantKind,
          PersistentRestartLogConstants::persistentRestartPathAttrId);
  // Two exits, innermost first: one for the type, one for the namespace. They must stay balanced
  // with the scopes opened above.
  r.scopeExit();
  r.scopeExit();
}

namespace {

// Runs when the library is loaded, last of the units.
struct PersistentRestartLogUnitInit {
  PersistentRestartLogUnitInit() {
    // The type is published as a function, not as a descriptor pointer, so the descriptor is
    // looked up only when that function is called.
    detail::publish("Stage::PersistentRestartLogConstants",
                    [] { return PersistentRestartLogConstants::_fwkType(); });
    vekInitPersistentRestartLog();
  }
};
const PersistentRestartLogUnitInit persistentRestartLogUnitInit;

}  // namespace

}  // namespace Stage
