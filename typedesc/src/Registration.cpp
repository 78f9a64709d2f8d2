/*
 * Turns a unit's type and attribute declarations into calls on the introspection reactor and
 * settings on the type descriptors. A type is opened first, through typeHeader, and its attributes
 * follow while that scope is open; enumType closes its own scope, the other kinds leave that to a
 * later scopeExit. Attributes take one of two paths: plain hands everything to the reactor in one
 * call, while collections and functions are built by node, completed by their caller and then
 * passed to report. Lookups by name find only what is already on the type's node, so declaration
 * order matters.
 */
#include "Registration.h"

namespace Stage::detail {

using Vek::Ptr;
using Vek::VekAttr;
using Vek::VekType;

namespace {
VekAttr::AttrFlags flagsOf(const AttrKind& k) { return VekAttr::AttrFlags(k.first, k.second); }
VekAttr::VekAttrIntrospectionFlags introspectionOf(const AttrKind& k) {
  return VekAttr::VekAttrIntrospectionFlags(k.introspection);
}
}  // namespace

Ptr<Vek::IntrospectionReactor> readyReactor() {
  Ptr<Vek::IntrospectionReactor> r = Vek::IntrospectionReactor::global();
  return r->attachedAndEnabled() ? r : nullptr;
}

void Registration::typeHeader(VekType* type, const VekType* base, std::size_t size) {
  reactor_->handleType(Ptr<const VekType>(type), Ptr<const VekType>(base));
  type->sizeIs(static_cast<unsigned int>(size));
}

// Names and types go into two parallel queues, so position i of one belongs to position i of the
// other: {a, T} then {b, U} gives names a, b and types T, U.
void Registration::ctorArgs(VekType* type, std::initializer_list<CtorArg> args) {
  for (const CtorArg& a : args) {
    type->constructorArgNameQEnq(Vek::Name(a.name));
    type->constructorArgTypeQEnq(Vek::Name(a.type));
  }
}

void Registration::entityType(VekType* type, std::size_t size,
                              std::initializer_list<CtorArg> args) {
  const VekType* entity = Vek::Entity::_fwkType();
  typeHeader(type, entity, size);
  type->isEntityIs(true);
  type->hasGenericIfSupportIs(true);
  ctorArgs(type, args);
  // The type gets copies made for it, not the framework entity's own attributes. They are queued
  // and reported here, ahead of whatever the caller declares next.
  for (const Ptr<VekAttr>& inherited : entity->attributeQ()) {
    Ptr<VekAttr> copy = inherited->copyForType(Ptr<const VekType>(type));
    type->attributeQEnq(copy);
    reactor_->handleAttr(copy);
    reactor_->handleAttrContextExit();
  }
}

void Registration::frameworkAttrs(VekType* type) {
  const VekType* boolType = Vek::Builtin<bool>::_fwkType();
  plain(type, "isNondestructing", boolType, nullptr, isNondestructingKind,
        Vek::isNondestructingAttrId);
  plain(type, "vekHasAttrLogInterface", boolType, nullptr, hasAttrLogInterfaceKind,
        Vek::vekHasAttrLogInterfaceAttrId);
}

void Registration::valueType(VekType* type, std::size_t size, std::initializer_list<CtorArg> args) {
  typeHeader(type, nullptr, size);
  type->isValueIs(true);
  type->hasGenericIfSupportIs(true);
  ctorArgs(type, args);
}

// Sets neither the entity nor the value mark, which is what leaves the type without a kind.
void Registration::objectType(VekType* type, std::size_t size) {
  typeHeader(type, nullptr, size);
  type->hasGenericIfSupportIs(true);
}

void Registration::enumType(
    VekType* type, std::size_t size,
    std::initializer_list<std::pair<const char*, std::uint32_t>> enumerators) {
  typeHeader(type, nullptr, size);
  type->isValueIs(true);
  type->isEnumTypeIs(true);
  type->hasGenericIfSupportIs(true);
  for (const auto& [name, value] : enumerators) {
    // An enumerator is an attribute whose value type is the enum itself and whose id is its
    // number: {"x", 3} becomes attribute x with id 3.
    plain(type, name, type, nullptr, enumeratorKind, static_cast<Vek::AttributeId>(value));
  }
  Ptr<const VekAttr> value = type->typeAttr()->attr(Vek::Name("value"));
  type->valAttrIs(value.ptr());
  scopeExit();
}

void Registration::plain(VekType* owner, const char* name, const VekType* valueType,
                         const VekType* keyType, const AttrKind& kind, Vek::AttributeId id) {
  reactor_->defNoninstantiatingAttr(Ptr<const VekType>(owner), Vek::Name(name),
                                    Ptr<const VekType>(valueType), Ptr<const VekType>(keyType),
                                    flagsOf(kind), introspectionOf(kind), id);
}

// Any attribute already held under this name is removed first, so the new one replaces it. The
// anchor is looked up on the owner's node and stays null when anchorName is null. The
// introspection flags are not set here; report adds them.
Ptr<VekAttr> Registration::node(VekType* owner, const char* name, const VekType* entryType,
                                const char* anchorName, const AttrKind& kind, Vek::AttributeId id) {
  Vek::VekTypeAttr* n = owner->typeAttr();
  n->attrDel(Vek::Name(name));
  Ptr<const VekAttr> anchor = anchorName ? n->attr(Vek::Name(anchorName)) : nullptr;
  return n->attrIs(Vek::Name(name), Ptr<const VekType>(entryType), anchor.ptr(), nullptr,
                   flagsOf(kind), id);
}

// Call this last: the flags are set before the reactor receives the attribute, and key and
// argument settings should be in place by then too.
void Registration::report(VekType* owner, const Ptr<VekAttr>& attr, const AttrKind& kind) {
  attr->introspectionFlagsIs(introspectionOf(kind));
  owner->attributeQEnq(attr);
  reactor_->handleAttr(attr);
  reactor_->handleAttrContextExit();
}

void Registration::owned(VekType* owner, const char* name, const VekType* entryType,
                         const VekType* keyType, std::initializer_list<CtorArg> entryArgs,
                         const AttrKind& kind, Vek::AttributeId id) {
  Ptr<VekAttr> attr = node(owner, name, entryType, "name", kind, id);
  attr->keyTypeIs(keyType);
  for (const CtorArg& a : entryArgs) {
    attr->argNameQEnq(Vek::Name(a.name));
    attr->argTypeQEnq(Vek::Name(a.type));
  }
  attr->keyAttrNameIs(Vek::Name("name"));
  attr->ownedCollectionSettingIs(0);
  report(owner, attr, kind);
}

void Registration::reference(VekType* owner, const char* name, const VekType* entryType,
                             const VekType* keyType, const char* keyAttr, const AttrKind& kind,
                             Vek::AttributeId id) {
  Ptr<VekAttr> attr = node(owner, name, entryType, keyAttr, kind, id);
  attr->keyTypeIs(keyType);
  attr->keyAttrNameIs(Vek::Name(keyAttr));
  report(owner, attr, kind);
}

void Registration::function(VekType* owner, const char* name, CtorArg arg) {
  Ptr<VekAttr> attr = node(owner, name, Vek::Builtin<void*>::_fwkType(), nullptr, functionKind, 0);
  attr->argNameQEnq(Vek::Name(arg.name));
  attr->argTypeQEnq(Vek::Name(arg.type));
  report(owner, attr, functionKind);
}

// The collection must be declared before this call, as it is found by name. The matching
// introspection bit is not added here; it comes from declaring with defaultCollection(kind), which
// turns 0x22 into 0x23.
void Registration::defaultCollectionIs(VekType* owner, const char* name) {
  owner->defaultCollectionIs(owner->typeAttr()->attr(Vek::Name(name)));
}

const VekAttr* handleOf(const VekType* type, const char* name) {
  const Vek::Name n(name);
  Ptr<const VekAttr> a = type->typeAttr()->attr(n);
  // The local reference ends on return, so the caller's pointer relies on the node keeping the
  // attribute. Declaring the same name again through node() removes that attribute from it.
  return a.ptr();
}

}  // namespace Stage::detail
