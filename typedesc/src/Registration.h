// The registration of the library's types with the framework's introspection registry:
// the values declared for each kind of attribute and the steps shared by every type's
// declaration. The generated units and the restart log name their types and attributes
// and call into this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include <Vek/Entity.h>
#include <Vek/Ptr.h>
#include <Vek/Registry.h>

namespace Stage::detail {

// What is declared for one kind of attribute: the two flag words and the introspection
// flags.
struct AttrKind {
  std::uint32_t first;
  std::uint32_t second;
  std::uint32_t introspection;
};

inline constexpr AttrKind isNondestructingKind{0x2043, 0x1000000, 0};
inline constexpr AttrKind hasAttrLogInterfaceKind{0x22001, 0x400, 8};
inline constexpr AttrKind fwkKeyKind{0x200001, 0x400, 0};
inline constexpr AttrKind nameKind{0x220001, 0x400, 0};
inline constexpr AttrKind ctorArgKind{0x220109, 0x400, 2};
inline constexpr AttrKind derivedKind{0x220101, 0x400, 2};
inline constexpr AttrKind scalarKind{0x220143, 0x1000400, 2};
inline constexpr AttrKind entityRefKind{0x8220143, 0x1000400, 2};
inline constexpr AttrKind valueCollectionKind{0x1a20143, 0x1000400, 2};
inline constexpr AttrKind queueKind{0x5a20143, 0x1000400, 2};
inline constexpr AttrKind ownedCollectionKind{0x9a20143, 0x11000400, 0x22};
inline constexpr AttrKind refCollectionKind{0x9a20143, 0x1000400, 0x22};
inline constexpr AttrKind fieldKind{0x220109, 0x40000400, 2};
inline constexpr AttrKind computedKind{0x20001, 0x400, 8};
inline constexpr AttrKind constantKind{0x220001, 0x40000410, 0};
inline constexpr AttrKind enumeratorKind{0x20001, 0x40200400, 0};
inline constexpr AttrKind functionKind{0x1, 0x400, 8};

// The kind of a default collection: its introspection flags with 0x1 added.
constexpr AttrKind defaultCollection(AttrKind k) {
  return {k.first, k.second, k.introspection | 0x1};
}

// One constructor argument: its name and its type's name.
struct CtorArg {
  const char* name;
  const char* type;
};

// Calls Vek::forcePointerAccessH with the addresses of pointers to Vek::Ptr<T>'s
// operator*() const and operator->() const, in this order.
template <class T>
void forcePointerAccess() {
  auto star = &Vek::Ptr<T>::operator*;
  Vek::forcePointerAccessH(&star);
  auto arrow = &Vek::Ptr<T>::operator->;
  Vek::forcePointerAccessH(&arrow);
}

// The process-wide reactor when its registry is attached and enabled; null otherwise.
Vek::Ptr<Vek::IntrospectionReactor> readyReactor();

// One run of a unit's registration: declarations to the reactor it holds.
class Registration {
 public:
  explicit Registration(Vek::Ptr<Vek::IntrospectionReactor> reactor)
      : reactor_(std::move(reactor)) {}

  // The frame of a unit's registration: nothing when it has run (done) or the registry
  // is not attached and enabled (done stays clear, so a later call tries again);
  // otherwise done is set and the run begins.
  static std::optional<Registration> start(bool& done) {
    if (done) return std::nullopt;
    Vek::Ptr<Vek::IntrospectionReactor> reactor = readyReactor();
    if (!reactor) return std::nullopt;
    done = true;
    return Registration(std::move(reactor));
  }

  void nameSpace(const char* name) { reactor_->handleNameSpace(name); }
  void scopeExit() { reactor_->handleScopeExit(); }

  // Opens the scope of an entity type: its size, kind, constructor arguments and the
  // copies of the framework entity's attributes; then isNondestructing and
  // vekHasAttrLogInterface follow after any nested enum (frameworkAttrs).
  void entityType(Vek::VekType* type, std::size_t size, std::initializer_list<CtorArg> args);
  void frameworkAttrs(Vek::VekType* type);
  // Opens the scope of a value type (size, kind, constructor arguments).
  void valueType(Vek::VekType* type, std::size_t size, std::initializer_list<CtorArg> args);
  // Opens the scope of a type of no kind (the state machine).
  void objectType(Vek::VekType* type, std::size_t size);
  // Declares an enum and its enumerators ({name, value}) in a scope of its own.
  void enumType(Vek::VekType* type, std::size_t size,
                std::initializer_list<std::pair<const char*, std::uint32_t>> enumerators);

  // A plain attribute through the reactor.
  void plain(Vek::VekType* owner, const char* name, const Vek::VekType* valueType,
             const Vek::VekType* keyType, const AttrKind& kind, Vek::AttributeId id);
  // A node attribute: an owned collection (entry constructor arguments given), a
  // reference collection (keyAttr names the target's key attribute) or a function.
  void owned(Vek::VekType* owner, const char* name, const Vek::VekType* entryType,
             const Vek::VekType* keyType, std::initializer_list<CtorArg> entryArgs,
             const AttrKind& kind, Vek::AttributeId id);
  void reference(Vek::VekType* owner, const char* name, const Vek::VekType* entryType,
                 const Vek::VekType* keyType, const char* keyAttr, const AttrKind& kind,
                 Vek::AttributeId id);
  void function(Vek::VekType* owner, const char* name, CtorArg arg);

  // Names the default collection of a type.
  void defaultCollectionIs(Vek::VekType* owner, const char* name);

 private:
  void typeHeader(Vek::VekType* type, const Vek::VekType* base, std::size_t size);
  void ctorArgs(Vek::VekType* type, std::initializer_list<CtorArg> args);
  Vek::Ptr<Vek::VekAttr> node(Vek::VekType* owner, const char* name, const Vek::VekType* entryType,
                              const char* anchorName, const AttrKind& kind, Vek::AttributeId id);
  void report(Vek::VekType* owner, const Vek::Ptr<Vek::VekAttr>& attr, const AttrKind& kind);

  Vek::Ptr<Vek::IntrospectionReactor> reactor_;
};

// Publishes a descriptor under its qualified name (the name is made first, then the
// descriptor fetched through its accessor).
template <class Accessor>
void publish(const char* qualifiedName, Accessor&& accessor) {
  const Vek::Name name(qualifiedName);
  Vek::VekType::typeNodeIs(accessor(), name);
}

// The attribute of that name on a descriptor's node, as a plain pointer; null if none.
const Vek::VekAttr* handleOf(const Vek::VekType* type, const char* name);

}  // namespace Stage::detail
