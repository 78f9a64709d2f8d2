/*
 * Builds the runtime type descriptors with their attribute trees, keeps the table that finds a
 * type by qualified name, and records introspection calls as a readable trace. Framework
 * descriptors are made on first request, and making one first asks for those it refers to: Dir
 * needs Entity, which needs PtrInterface and builtin types. Attributes sit in the child table of
 * their owner's type attribute; framework ones are also queued on the type, and Dir copies
 * Entity's from that queue. The reactor checks its arguments and passes them to a registry if one
 * is attached, which keeps a stack of open scopes that exits must match.
 */
#include <Vek/Registry.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <Vek/Activity.h>
#include <Vek/GenericIf.h>

namespace Vek {

// Every cache below is a plain pointer with static storage and no initialiser beyond
// zero, so it is set before any dynamic initialiser runs and is never destroyed. The
// objects it points to live for the process. The descriptor caches and the global
// reactor are set through publishOnce (atomically); the type table only at load.
namespace {

// Registration order for typeNodes and a name index for typeNode; typeNodeIs adds to both or to
// neither.
struct TypeTable {
  std::vector<VekType::TypeNode> order;
  std::unordered_map<Name, const VekType*> byName;
};
// Null until the first typeNodeIs call; lookups treat null as an empty table.
TypeTable* typeTable = nullptr;

// Indexed by the numeric value of BuiltinKind, as are builtinInfo and builtinCreators below.
VekType* builtinCache[static_cast<unsigned>(detail::BuiltinKind::count)] = {};
VekType* ptrInterfaceCache = nullptr;
VekType* entityCache = nullptr;
VekType* dirCache = nullptr;
VekType* activityConfigCache = nullptr;
IntrospectionReactor* globalReactor = nullptr;
std::atomic<std::uint64_t> forcePointerAccessCalls{0};

// Flags of the framework's own attributes.
constexpr VekAttr::AttrFlags entityNameFlags(0x220001, 0x400);
constexpr VekAttr::AttrFlags entityParentFlags(0x8020001, 0x400);
constexpr VekAttr::AttrFlags entityComputedFlags(0x20001, 0x400);
constexpr VekAttr::AttrFlags functionFlags(0x1, 0x400);
constexpr VekAttr::AttrFlags enumValueFlags(0x220001, 0x400);
constexpr VekAttr::VekAttrIntrospectionFlags noIntrospection(0);
constexpr VekAttr::VekAttrIntrospectionFlags readOnlyIntrospection(8);

// A null type reads as "-", so the value= and key= fields of a trace line are never blank.
std::string typeText(const VekType* t) { return t ? t->name().string() : std::string("-"); }

std::string attrPath(const VekAttr* a) { return typeText(a->owner()) + "." + a->name().string(); }

// A 32-bit value needs at most 11 bytes here: "0x", eight digits and the terminator.
std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// The message names the type that owns the node, not the node itself, so a clash below a nested
// attribute also reads as type.name.
[[noreturn]] void nameInUse(const VekAttr& node, const Name& name) {
  throw NameInUseException("attribute name in use: " + typeText(node.owner()) + "." +
                           name.string());
}

}  // namespace

UnsupportedOperationException::UnsupportedOperationException(std::string message)
    : Exception(std::move(message)) {}

void detail::throwIntrospectionFlagsTooLarge() {
  throw RangeException("VekAttrIntrospectionFlags::value > 0x3f not allowed");
}

// ---------------------------------------------------------------------------------------
// VekAttr

struct VekAttr::Children {
  // Holds the references that keep the children alive; byName has only bare pointers to them, so
  // an entry must never stay there after its order slot is gone.
  std::vector<Ptr<VekAttr>> order;
  std::unordered_map<Name, VekAttr*> byName;
};

VekAttr::VekAttr(const VekType* owner, const Name& name, const VekType* valueType,
                 const VekType* keyType, const AttrFlags& flags,
                 VekAttrIntrospectionFlags introspection, AttributeId id)
    : Entity(name),
      owner_(owner),
      valueType_(valueType),
      keyType_(keyType),
      flags_(flags),
      introspection_(introspection),
      id_(id) {}

VekAttr::~VekAttr() = default;

// Makes an attribute with the same settings but owned by the given type, and inserts it into that
// type's table, which throws if the name is taken there. Child attributes are not copied, and the
// value type stays as it was: Dir's copy of "parent" still has the value type Entity.
Ptr<VekAttr> VekAttr::copyForType(const Ptr<const VekType>& type) const {
  if (!type) throw RangeException("copyForType: null type");
  Ptr<VekAttr> c =
      make<VekAttr>(type.ptr(), name(), valueType_, keyType_, flags_, introspection_, id_);
  c->hasOwnedSetting_ = hasOwnedSetting_;
  c->ownedSetting_ = ownedSetting_;
  c->argNames_ = argNames_;
  c->argTypes_ = argTypes_;
  c->keyAttrName_ = keyAttrName_;
  // Refers to the direct source, so a copy of a copy names the middle attribute, not the first
  // one.
  c->copiedFrom_ = Ptr<const VekAttr>(this);
  // The anchors belong to the old owner: find the attributes of the same names on the new.
  if (anchor_) c->anchor_ = type->typeAttr()->attr(anchor_->name()).ptr();
  // The lookup yields null if the new type does not have that name yet, so an anchor attribute has
  // to be copied before the attributes that refer to it.
  if (anchorExtra_) c->anchorExtra_ = type->typeAttr()->attr(anchorExtra_->name()).ptr();
  type->typeAttr()->attrInsert(c);
  return c;
}

void VekAttr::keyTypeIs(const VekType* keyType) { keyType_ = keyType; }
// Names and types are separate queues matched by position, so a caller should add both for each
// argument, in the same order.
void VekAttr::argNameQEnq(const Name& name) { argNames_.push_back(name); }
void VekAttr::argTypeQEnq(const Name& typeName) { argTypes_.push_back(typeName); }
void VekAttr::keyAttrNameIs(const Name& name) { keyAttrName_ = name; }

// The separate flag tells a setting of 0 apart from no setting at all.
void VekAttr::ownedCollectionSettingIs(std::uint32_t setting) {
  hasOwnedSetting_ = true;
  ownedSetting_ = setting;
}

void VekAttr::introspectionFlagsIs(VekAttrIntrospectionFlags flags) { introspection_ = flags; }

// Searches the direct children only; null means not found.
Ptr<const VekAttr> VekAttr::attr(const Name& name) const {
  if (!children_) return nullptr;
  auto it = children_->byName.find(name);
  return it == children_->byName.end() ? nullptr : Ptr<const VekAttr>(it->second);
}

Ptr<VekAttr> VekAttr::attrDel(const Name& name) {
  if (!children_) return nullptr;
  auto it = children_->byName.find(name);
  if (it == children_->byName.end()) return nullptr;
  VekAttr* a = it->second;
  // Only the index entry goes here; the reference in order still keeps the attribute alive for the
  // search below.
  children_->byName.erase(it);
  auto& order = children_->order;
  auto pos =
      std::find_if(order.begin(), order.end(), [a](const Ptr<VekAttr>& p) { return p.ptr() == a; });
  // Moving the reference out before erasing the slot hands it to the caller, so the attribute
  // outlives its removal from the table.
  Ptr<VekAttr> out = std::move(*pos);
  order.erase(pos);
  return out;
}

// Adds a child that shares this node's owner, with no key type and default introspection flags.
// The anchors are stored as given, without a check that they belong to the same owner.
Ptr<VekAttr> VekAttr::attrIs(const Name& name, const Ptr<const VekType>& entryType,
                             const VekAttr* anchor, const VekAttr* anchorExtra,
                             const AttrFlags& flags, AttributeId id) {
  if (name.empty()) throw RangeException("attrIs: empty attribute name");
  // Finds a clash before the attribute is made; attrInsert tests again for callers that come to it
  // directly.
  if (children_ && children_->byName.count(name)) nameInUse(*this, name);
  Ptr<VekAttr> a =
      make<VekAttr>(owner_, name, entryType.ptr(), nullptr, flags, VekAttrIntrospectionFlags(), id);
  a->anchor_ = anchor;
  a->anchorExtra_ = anchorExtra;
  attrInsert(a);
  return a;
}

// The one place where children are added. A duplicate name throws and leaves the existing child as
// it was; the child table itself is created on first use.
void VekAttr::attrInsert(const Ptr<VekAttr>& attr) {
  if (!attr) throw RangeException("attrInsert: null attribute");
  Name name = attr->name();
  if (name.empty()) throw RangeException("attrInsert: empty attribute name");
  if (!children_) children_ = std::make_unique<Children>();
  if (!children_->byName.emplace(name, attr.ptr()).second) nameInUse(*this, name);
  // If the push fails, the index entry is taken back; otherwise byName would point to an attribute
  // that order does not hold.
  try {
    children_->order.push_back(attr);
  } catch (...) {
    children_->byName.erase(name);
    throw;
  }
}

// The span views the live vector, so do not keep it across attrInsert or attrDel on this node.
std::span<const Ptr<VekAttr>> VekAttr::attrs() const noexcept {
  if (!children_) return {};
  return children_->order;
}

// The root of a type's attribute tree, named after the type. VekType passes itself here from its
// own initialiser list, so its name must already be initialised at that point; members are
// initialised in the order the class declares them.
VekTypeAttr::VekTypeAttr(const VekType* owner)
    : VekAttr(owner, owner ? owner->name() : Name(), owner, nullptr, AttrFlags(),
              VekAttrIntrospectionFlags(), 0) {}

VekTypeAttr::~VekTypeAttr() = default;

// ---------------------------------------------------------------------------------------
// VekType

VekType::VekType(Name name, const VekType* scope, const VekType* base, VekTypeFlags flags)
    : name_(std::move(name)),
      scope_(scope),
      base_(base),
      flags_(flags),
      typeAttr_(new VekTypeAttr(this), adoptRef) {}

VekType::~VekType() = default;

// Always throws. The message uses the qualified name once typeNodeIs has set one, and the plain
// name before that.
void VekType::unsupported(std::string_view operation) const {
  const Name& n = qualifiedName_.empty() ? name_ : qualifiedName_;
  throw UnsupportedOperationException(std::string(operation) + ": not supported by type " +
                                      n.string());
}

// This and the other throwing defaults below are what a descriptor gets if its class does not
// override them. DirType replaces the by-name newEntity and genericIf_, BuiltinType the address
// and text forms of genericIf.
Ptr<Entity> VekType::newEntity(const Name&, Dir*) const { unsupported("newEntity"); }

Ptr<Entity> VekType::newEntity(const Ptr<NboAttrLog::In>&, PtrInterface::NotifieeConst::Vek_BitSet,
                               unsigned int, PtrInterface*) const {
  unsupported("newEntity");
}

// Unlike its neighbours this default does nothing, so it may be called on a type that has no use
// for it.
void VekType::childAttrLogIs(const Ptr<const VekAttr>&, const Ptr<PtrInterface>&,
                             const Ptr<NboAttrLog::Out>&) const {}

Ptr<GenericIf> VekType::genericIf(const void*, bool) const { unsupported("genericIf"); }
Ptr<GenericIf> VekType::genericIf(const GenericIf*, bool) const { unsupported("genericIf"); }
Ptr<GenericIf> VekType::genericIf(const String8&, bool) const { unsupported("genericIf"); }
Ptr<GenericIf> VekType::genericIf_(PtrInterface*, bool) const { unsupported("genericIf_"); }

void VekType::noTypeDescriptor(std::string_view operation) {
  throw UnsupportedOperationException(std::string(operation) + ": object has no type descriptor");
}

// Registering the same type under the same name again is harmless and returns the type; another
// type under that name throws. One type may be registered under several names. Nothing here locks
// the table, so registrations must not run alongside each other or alongside lookups.
const VekType* VekType::typeNodeIs(const VekType* type, const Name& qualifiedName) {
  if (!type) throw RangeException("typeNodeIs: null type");
  if (qualifiedName.empty()) throw RangeException("typeNodeIs: empty type name");
  if (!typeTable) typeTable = new TypeTable();
  auto [it, inserted] = typeTable->byName.emplace(qualifiedName, type);
  if (!inserted) {
    if (it->second == type) return type;
    throw NameInUseException("type name in use: " + qualifiedName.string());
  }
  // Undoes the index entry if the list cannot grow, so that typeNode and typeNodes keep agreeing.
  try {
    typeTable->order.push_back(TypeNode{qualifiedName, type});
  } catch (...) {
    typeTable->byName.erase(it);
    throw;
  }
  // The first registered name sticks; later aliases are found through the table but do not change
  // it.
  if (type->qualifiedName_.empty()) type->qualifiedName_ = qualifiedName;
  return type;
}

const VekType* VekType::typeNode(const Name& qualifiedName) noexcept {
  if (!typeTable) return nullptr;
  auto it = typeTable->byName.find(qualifiedName);
  return it == typeTable->byName.end() ? nullptr : it->second;
}

// Returns a copy, which later registrations do not change.
std::vector<VekType::TypeNode> VekType::typeNodes() {
  return typeTable ? typeTable->order : std::vector<TypeNode>();
}

// Walks from this type up the base chain, itself included. Dir asked about PtrInterface goes Dir,
// Entity, PtrInterface and answers true; a null argument matches nothing and gives false.
bool VekType::isA(const VekType* t) const noexcept {
  for (const VekType* b = this; b; b = b->base_) {
    if (b == t) return true;
  }
  return false;
}

// Turning the flag on adds a "value" attribute the first time only, since a second insert of that
// name would throw. Turning it off clears the flag but leaves the attribute in place.
void VekType::isEnumTypeIs(bool b) {
  isEnumType_ = b;
  if (!b || typeAttr_->attr("value")) return;
  typeAttr_->attrInsert(make<VekAttr>(this, Name("value"), Builtin<unsigned int>::_fwkType(),
                                      nullptr, enumValueFlags, noIntrospection, enumValueAttrId));
}

// The queue is separate from the name table under typeAttr: an attribute queued here is not found
// by name unless it is also inserted there.
void VekType::attributeQEnq(const Ptr<VekAttr>& attr) {
  if (!attr) throw RangeException("attributeQEnq: null attribute");
  attributeQ_.push_back(attr);
}

void VekType::derivedTypeQEnq(const Ptr<const VekType>& derived) const {
  if (!derived) throw RangeException("derivedTypeQEnq: null type");
  derivedTypeQ_.push_back(derived);
}

void VekType::constructorArgNameQEnq(const Name& name) { ctorArgNames_.push_back(name); }
void VekType::constructorArgTypeQEnq(const Name& typeName) { ctorArgTypes_.push_back(typeName); }

// A nondestructing descriptor survives its count reaching zero. Framework descriptors rely on
// this, because their caches hold plain pointers and a passing Ptr may be the only counted
// reference.
void VekType::handleZeroRef() const noexcept {
  if (isNondestructing()) return;
  PtrInterface::handleZeroRef();
}

// ---------------------------------------------------------------------------------------
// The framework's own descriptors

namespace {

struct BuiltinInfo {
  const char* name;
  unsigned int size;
};

// Rows follow the order of BuiltinKind, as in builtinCreators: index 3 gives "int" here and
// newBuiltinType<int> there. A new kind needs a row at the same position in both.
constexpr BuiltinInfo builtinInfo[] = {
    {"bool", sizeof(bool)},   {"double", sizeof(double)},   {"unsigned int", sizeof(unsigned)},
    {"int", sizeof(int)},     {"String8", sizeof(String8)}, {"Name", sizeof(Name)},
    {"void*", sizeof(void*)},
};
// Compares the number of rows only; their order has to be kept by hand.
static_assert(std::size(builtinInfo) == static_cast<unsigned>(detail::BuiltinKind::count));

// A new framework descriptor, not yet published: its attributes name it by this pointer.
template <class T = VekType>
std::unique_ptr<VekType> frameworkType(const char* name, const VekType* base, unsigned int size) {
  // The unique_ptr owns the descriptor while it is being filled in, so a throw on the way deletes
  // it; the creator calls release() once it is complete.
  std::unique_ptr<VekType> t(new T(Name(name), nullptr, base, VekType::VekTypeFlags()));
  // Must be set before any Ptr to the descriptor is made, or dropping that Ptr would delete an
  // object the unique_ptr still owns.
  t->isNondestructingIs(true);
  t->sizeIs(size);
  return t;
}

// Enters the attribute both in the name table, for lookup, and in the type's queue, which keeps
// the order that Dir copies in.
Ptr<VekAttr> frameworkAttrIs(VekType* owner, const char* name, const VekType* valueType,
                             const VekAttr::AttrFlags& flags,
                             VekAttr::VekAttrIntrospectionFlags intro, AttributeId id) {
  Ptr<VekAttr> a = make<VekAttr>(owner, Name(name), valueType, nullptr, flags, intro, id);
  owner->typeAttr()->attrInsert(a);
  owner->attributeQEnq(a);
  return a;
}

// The descriptor of a builtin value type: wraps values in GenericIfBuiltin<T>, from an
// address and (except void*) from a text.
template <class T>
class BuiltinType final : public VekType {
 public:
  using VekType::VekType;
  Ptr<GenericIf> genericIf(const void* value, bool isConst) const override {
    return GenericIfBuiltin<T>::genericIfFromAddress(value, isConst);
  }
  Ptr<GenericIf> genericIf(const String8& text, bool isConst) const override {
    // Chosen at compile time, so genericIfFromText is not instantiated for void*. The qualified
    // call goes straight to the base version, which throws; an unqualified one would come back to
    // this override.
    if constexpr (std::is_pointer_v<T>) {
      return VekType::genericIf(text, isConst);
    } else {
      return GenericIfBuiltin<T>::genericIfFromText(text, isConst);
    }
  }
  using VekType::genericIf;
};

// Gives every value type the same function signature, so that the instantiations fit in the
// builtinCreators array. Builtin types have no base, so isA holds only for the type itself.
template <class T>
std::unique_ptr<VekType> newBuiltinType(const char* name, unsigned int size) {
  return frameworkType<BuiltinType<T>>(name, nullptr, size);
}

// In the order of BuiltinKind.
constexpr std::unique_ptr<VekType> (*builtinCreators[])(const char*, unsigned int) = {
    newBuiltinType<bool>,  newBuiltinType<double>,  newBuiltinType<unsigned int>,
    newBuiltinType<int>,   newBuiltinType<String8>, newBuiltinType<Name>,
    newBuiltinType<void*>,
};
static_assert(std::size(builtinCreators) == static_cast<unsigned>(detail::BuiltinKind::count));

// Directories are created by name through their descriptor, and wrapped in GenericIfDir.
class DirType : public VekType {
 public:
  using VekType::VekType;
  // The factory gets just the name; the Dir argument is not used, so placing the new directory is
  // left to the caller.
  Ptr<Entity> newEntity(const Name& name, Dir*) const override { return dirFactory(name); }
  using VekType::newEntity;
  Ptr<GenericIf> genericIf_(PtrInterface* obj, bool isConst) const override {
    return GenericIfDir::genericIfIs(obj, isConst);
  }
};

// The entity descriptor's own attributes.
void entityAttrs(VekType* t) {
  t->isEntityIs(true);
  frameworkAttrIs(t, "name", Name::_fwkType(), entityNameFlags, noIntrospection, entityNameAttrId);
  // The value type is t itself. Calling Entity::_fwkType() here would ask for the descriptor whose
  // creation is still under way.
  frameworkAttrIs(t, "parent", t, entityParentFlags, readOnlyIntrospection, entityParentAttrId);
  frameworkAttrIs(t, "fullName", Builtin<String8>::_fwkType(), entityComputedFlags,
                  readOnlyIntrospection, entityFullNameAttrId);
  // A function listed as an attribute, with its one argument described by text. In a trace it
  // shows as args=(other:Vek::Entity::VekNboAttrLogSa).
  Ptr<VekAttr> f = frameworkAttrIs(t, "vekNboAttrLogSaForMsgChannel", Builtin<void*>::_fwkType(),
                                   functionFlags, readOnlyIntrospection, 0);
  f->argNameQEnq("other");
  f->argTypeQEnq("Vek::Entity::VekNboAttrLogSa");
}

}  // namespace

// Makes the descriptor for a kind on first request and returns the cached one afterwards.
const VekType* detail::builtinType(BuiltinKind kind) {
  const auto i = static_cast<unsigned>(kind);
  // The kind indexes the cache and both tables, so a value outside the enumeration has to stop
  // here.
  if (i >= static_cast<unsigned>(BuiltinKind::count)) {
    throw RangeException("no builtin type descriptor of kind " + std::to_string(i));
  }
  return publishOnce(builtinCache[i], [i] {
    std::unique_ptr<VekType> t = builtinCreators[i](builtinInfo[i].name, builtinInfo[i].size);
    t->isValueIs(true);
    t->hasGenericIfSupportIs(true);
    return t.release();
  });
}

const VekType* Name::_fwkType() { return Builtin<Name>::_fwkType(); }

// The root of the framework's class descriptors: it has no base, so isA walks from Entity, Dir and
// ActivityConfig end here.
const VekType* PtrInterface::_fwkType() {
  return publishOnce(ptrInterfaceCache, [] {
    return frameworkType("PtrInterface", nullptr, sizeof(PtrInterface)).release();
  });
}

// The base descriptor is requested inside the creator, so it exists before Entity refers to it.
const VekType* Entity::_fwkType() {
  return publishOnce(entityCache, [] {
    std::unique_ptr<VekType> e = frameworkType("Entity", PtrInterface::_fwkType(), sizeof(Entity));
    entityAttrs(e.get());
    return e.release();
  });
}

const VekType* Dir::fwkType() const { return _fwkType(); }

const VekType* Dir::_fwkType() {
  return publishOnce(dirCache, [] {
    // Needed complete, since its attribute queue is read below.
    const VekType* entity = Entity::_fwkType();
    std::unique_ptr<VekType> d = frameworkType<DirType>("Dir", entity, sizeof(Dir));
    d->isEntityIs(true);
    // This Ptr takes the count up and lets it fall to zero again when the lambda ends; only the
    // nondestructing flag keeps the descriptor alive then.
    const Ptr<const VekType> self(d.get());
    // copyForType inserts each copy into Dir's name table, and this loop adds it to Dir's queue,
    // in Entity's order.
    for (const Ptr<VekAttr>& a : entity->attributeQ()) d->attributeQEnq(a->copyForType(self));
    return d.release();
  });
}

ActivityConfig::~ActivityConfig() = default;

const VekType* ActivityConfig::_fwkType() {
  return publishOnce(activityConfigCache, [] {
    return frameworkType("ActivityConfig", PtrInterface::_fwkType(), sizeof(ActivityConfig))
        .release();
  });
}

// Counts the call and never reads through the pointer, so any value may be passed. Relaxed order
// is enough because the count guards no other data.
void forcePointerAccessH(const void*) noexcept {
  forcePointerAccessCalls.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t forcePointerAccessHCount() noexcept {
  return forcePointerAccessCalls.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// Introspection

String8 IntrospectionEvent::text() const {
  std::string out;
  switch (kind) {
    case Kind::nameSpace:
      out = "namespace " + name.string();
      break;
    case Kind::type:
      out = "type " + name.string();
      // A type with a base reads like "type Dir : Entity"; without one the colon part is left out.
      if (base) out += " : " + typeText(base.ptr());
      break;
    case Kind::scopeExit:
      out = "end " + name.string();
      break;
    case Kind::defAttr:
    case Kind::attr: {
      // The two attribute kinds must carry a non-null attribute; events of the other kinds have
      // null here.
      const VekAttr& a = *attr;
      out = (kind == Kind::defAttr ? "def " : "attr ") + attrPath(&a);
      out += " id=" + std::to_string(a.attributeId());
      out += " value=" + typeText(a.valueType());
      out += " key=" + typeText(a.keyType());
      out += " flags=" + hex(a.flags().first) + "," + hex(a.flags().second);
      out += " intro=" + hex(a.introspectionFlags().value());
      if (a.anchor()) out += " anchor=" + attrPath(a.anchor());
      if (a.anchorExtra()) out += " anchorExtra=" + attrPath(a.anchorExtra());
      if (!a.keyAttrName().empty()) out += " keyAttr=" + a.keyAttrName().string();
      const auto names = a.argNameQ();
      const auto types = a.argTypeQ();
      if (!names.empty() || !types.empty()) {
        out += " args=(";
        // Runs to the longer of the two queues and leaves the lacking side blank: names {a} with
        // types {T, U} give "a:T, :U".
        for (std::size_t i = 0; i < std::max(names.size(), types.size()); ++i) {
          if (i) out += ", ";
          if (i < names.size()) out += names[i].string();
          out += ":";
          if (i < types.size()) out += types[i].string();
        }
        out += ")";
      }
      if (a.hasOwnedCollectionSetting())
        out += " owned=" + std::to_string(a.ownedCollectionSetting());
      if (a.copiedFrom()) out += " copyOf=" + attrPath(a.copiedFrom());
      break;
    }
    case Kind::attrContextExit:
      out = "attrEnd";
      break;
  }
  return String8(out);
}

IntrospectionRegistry::IntrospectionRegistry() noexcept = default;
IntrospectionRegistry::~IntrospectionRegistry() = default;

// One line per event, in the order recorded, indented by two spaces for each scope open at that
// time.
String8 IntrospectionRegistry::traceText() const {
  std::string out;
  for (const IntrospectionEvent& e : events_) {
    out.append(2 * e.depth, ' ');
    out += e.text().view();
    out += '\n';
  }
  return String8(out);
}

// Finds the first record of the type by pointer identity. The result points into types_, so it
// must not be used after recordDelAll.
const IntrospectionTypeRecord* IntrospectionRegistry::typeRecord(
    const VekType* type) const noexcept {
  for (const IntrospectionTypeRecord& r : types_) {
    if (r.type.ptr() == type) return &r;
  }
  return nullptr;
}

// Clears what was recorded but keeps the open scopes and the attribute context count, so exits for
// scopes entered earlier still match, and later events keep their depth.
void IntrospectionRegistry::recordDelAll() noexcept {
  events_.clear();
  types_.clear();
}

// The depth is taken before the scope is pushed, so the opening line stands one level outside its
// contents: a namespace at 0, a type in it at 1, that type's attributes at 2.
void IntrospectionRegistry::nameSpaceIs(const Name& name) {
  events_.push_back({IntrospectionEvent::Kind::nameSpace, std::uint32_t(scopes_.size()), name,
                     nullptr, nullptr, nullptr});
  scopes_.push_back({name, nullptr});
}

// Dereferences the type, so callers must have ruled out null as handleType does; the base may be
// null.
void IntrospectionRegistry::typeIs(const Ptr<const VekType>& type, const Ptr<const VekType>& base) {
  IntrospectionTypeRecord record{type, base, {}, {}};
  record.scope.reserve(scopes_.size());
  // Copies the enclosing names from outermost to innermost. The type itself is pushed only
  // afterwards, so it is not part of its own scope.
  for (const Scope& s : scopes_) record.scope.push_back(s.name);
  events_.push_back({IntrospectionEvent::Kind::type, std::uint32_t(scopes_.size()), type->name(),
                     type, base, nullptr});
  types_.push_back(std::move(record));
  scopes_.push_back({type->name(), type});
}

// Closes the innermost scope, be it a namespace or a type. The scope is moved out before the pop
// because the event still needs its name and type.
void IntrospectionRegistry::scopeExitIs() {
  if (scopes_.empty()) throw InternalException("handleScopeExit: no scope is open");
  Scope s = std::move(scopes_.back());
  scopes_.pop_back();
  // Taken after the pop, so the "end" line has the same depth as the line that opened the scope.
  events_.push_back({IntrospectionEvent::Kind::scopeExit, std::uint32_t(scopes_.size()), s.name,
                     s.type, nullptr, nullptr});
}

void IntrospectionRegistry::attrIs(IntrospectionEvent::Kind kind, const Ptr<const VekAttr>& attr) {
  Ptr<const VekType> owner(attr->owner());
  events_.push_back({kind, std::uint32_t(scopes_.size()), attr->name(), owner, nullptr, attr});
  // Adds the attribute to the first record of its owner. If the owner has none, for example after
  // recordDelAll, the event alone remains.
  for (IntrospectionTypeRecord& r : types_) {
    if (r.type == owner) {
      r.attrs.push_back(attr);
      break;
    }
  }
  // Only an attr event opens a context that needs an exit; a defAttr event stands alone.
  if (kind == IntrospectionEvent::Kind::attr) ++attrContexts_;
}

// Contexts are counted, not stacked, so the exit event carries no name. They do not add to the
// depth either, which counts scopes only.
void IntrospectionRegistry::attrContextExitIs() {
  if (attrContexts_ == 0) {
    throw InternalException("handleAttrContextExit: no attribute context is open");
  }
  --attrContexts_;
  events_.push_back({IntrospectionEvent::Kind::attrContextExit, std::uint32_t(scopes_.size()),
                     Name(), nullptr, nullptr, nullptr});
}

// The environment is read once, when the reactor is first made; later changes to it have no
// effect. Unset, empty or "0" leaves the reactor without a registry, "disabled" attaches one that
// is switched off, and any other value attaches an enabled one.
Ptr<IntrospectionReactor> IntrospectionReactor::global() {
  return Ptr<IntrospectionReactor>(publishOnce(globalReactor, [] {
    auto r = std::make_unique<IntrospectionReactor>();
    const char* env = std::getenv("VEK_INTROSPECTION");
    // "disabled": attached to a registry that is not enabled.
    if (env && *env && std::strcmp(env, "0") != 0) {
      Ptr<IntrospectionRegistry> registry = make<IntrospectionRegistry>();
      registry->enabledIs(std::strcmp(env, "disabled") != 0);
      r->registryIs(registry);
    }
    return r.release();
  }));
}

IntrospectionReactor::IntrospectionReactor() noexcept = default;
IntrospectionReactor::~IntrospectionReactor() = default;

// Like the other handlers that take arguments, this checks them even with no registry attached, so
// a bad call throws whether or not a trace is wanted.
void IntrospectionReactor::handleNameSpace(const char* name) {
  if (!name || !*name) throw RangeException("handleNameSpace: empty namespace name");
  if (registry_) registry_->nameSpaceIs(Name(name));
}

void IntrospectionReactor::handleType(const Ptr<const VekType>& type,
                                      const Ptr<const VekType>& base) {
  if (!type) throw RangeException("handleType: null type");
  if (registry_) registry_->typeIs(type, base);
}

void IntrospectionReactor::handleScopeExit() {
  if (registry_) registry_->scopeExitIs();
}

// Creates the attribute and adds it to the owner's table whether or not a registry is attached;
// the registry only receives a record of it. Value and key types may be null. The attribute is not
// put in the owner's attribute queue.
Ptr<VekAttr> IntrospectionReactor::defNoninstantiatingAttr(
    const Ptr<const VekType>& owner, Name name, const Ptr<const VekType>& valueType,
    const Ptr<const VekType>& keyType, const VekAttr::AttrFlags& flags,
    VekAttr::VekAttrIntrospectionFlags introspection, AttributeId id) {
  if (!owner) throw RangeException("defNoninstantiatingAttr: null owner");
  if (name.empty()) throw RangeException("defNoninstantiatingAttr: empty attribute name");
  Ptr<VekAttr> a =
      make<VekAttr>(owner.ptr(), name, valueType.ptr(), keyType.ptr(), flags, introspection, id);
  // Comes before the recording, so a name clash throws without leaving an event for an attribute
  // that was not added.
  owner->typeAttr()->attrInsert(a);
  if (registry_) registry_->attrIs(IntrospectionEvent::Kind::defAttr, a);
  return a;
}

// Records an attribute that already exists and opens a context; with a registry attached, each
// call should be paired with handleAttrContextExit.
void IntrospectionReactor::handleAttr(const Ptr<const VekAttr>& attr) {
  if (!attr) throw RangeException("handleAttr: null attribute");
  if (registry_) registry_->attrIs(IntrospectionEvent::Kind::attr, attr);
}

void IntrospectionReactor::handleAttrContextExit() {
  if (registry_) registry_->attrContextExitIs();
}

}  // namespace Vek
