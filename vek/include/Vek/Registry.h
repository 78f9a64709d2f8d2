// The type and attribute registry: type descriptors (VekType), attribute descriptors
// (VekAttr, with the attribute node VekTypeAttr of each type), the publication of types
// under qualified names, the framework's own descriptors (Builtin<T>, Entity, Dir), and
// the process-wide introspection reactor to which libraries declare their types.
//
// Lifetime: descriptors live for the process. Every accessor of a framework descriptor
// tests a zero-initialised pointer and creates the descriptor on first use, so it may be
// called from any static initialiser; nothing here is destroyed at exit. Scope, base,
// owner, value and key types are held as plain pointers (no counted cycles between a
// type and its attributes); a type holds counted references to its attributes.
//
// Threads: declaration and publication under qualified names run on the thread that
// loads the libraries, before other threads use them; afterwards lookups only read. The
// framework's descriptors, those made by lazyFwkType and the global reactor may be asked
// for first by several threads at once: each is published once (publishOnce).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <Vek/Entity.h>
#include <Vek/Exception.h>
#include <Vek/Ptr.h>
#include <Vek/String.h>
#include <Vek/Types.h>

namespace Vek {

class GenericIf;
namespace NboAttrLog {
class In;
class Out;
}  // namespace NboAttrLog

class VekType;
class VekTypeAttr;

// Thrown by the default creation and wrapping hooks of VekType: the type does not
// provide the operation. The message names the operation and the type.
class VEK_EXPORT UnsupportedOperationException : public Exception {
 public:
  explicit UnsupportedOperationException(std::string message);
};

namespace detail {
[[noreturn]] VEK_EXPORT void throwIntrospectionFlagsTooLarge();
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Attribute descriptor.

class VEK_EXPORT VekAttr : public Entity {
 public:
  // The two flag words of an attribute, first and second.
  struct AttrFlags {
    std::uint32_t first = 0;
    std::uint32_t second = 0;

    constexpr AttrFlags() noexcept = default;
    constexpr AttrFlags(std::uint32_t f, std::uint32_t s) noexcept : first(f), second(s) {}
    friend constexpr bool operator==(const AttrFlags&, const AttrFlags&) noexcept = default;
  };

  // Introspection flags: 0 to 0x3f. A larger value throws RangeException
  // "VekAttrIntrospectionFlags::value > 0x3f not allowed" (at compile time a constant
  // that large does not compile).
  class VekAttrIntrospectionFlags {
   public:
    static constexpr std::uint32_t maxValue = 0x3f;

    constexpr VekAttrIntrospectionFlags() noexcept = default;
    constexpr explicit VekAttrIntrospectionFlags(std::uint32_t v)
        : value_(v <= maxValue ? v : (detail::throwIntrospectionFlagsTooLarge(), 0u)) {}

    constexpr std::uint32_t value() const noexcept { return value_; }
    friend constexpr bool operator==(VekAttrIntrospectionFlags,
                                     VekAttrIntrospectionFlags) noexcept = default;

   private:
    std::uint32_t value_ = 0;
  };

  VekAttr(const VekType* owner, const Name& name, const VekType* valueType, const VekType* keyType,
          const AttrFlags& flags, VekAttrIntrospectionFlags introspection, AttributeId id);
  VekAttr(const VekAttr&) = delete;
  VekAttr& operator=(const VekAttr&) = delete;
  ~VekAttr() override;

  const VekType* owner() const noexcept { return owner_; }
  const VekType* valueType() const noexcept { return valueType_; }
  const VekType* keyType() const noexcept { return keyType_; }
  const AttrFlags& flags() const noexcept { return flags_; }
  VekAttrIntrospectionFlags introspectionFlags() const noexcept { return introspection_; }
  AttributeId attributeId() const noexcept { return id_; }
  // Given by attrIs: the anchor (the key attribute of a collection's owner) and the
  // fourth argument of attrIs; null for attributes made otherwise.
  const VekAttr* anchor() const noexcept { return anchor_; }
  const VekAttr* anchorExtra() const noexcept { return anchorExtra_; }
  // Constructor arguments of a collection's entries or of a function attribute.
  std::span<const Name> argNameQ() const noexcept { return argNames_; }
  std::span<const Name> argTypeQ() const noexcept { return argTypes_; }
  const Name& keyAttrName() const noexcept { return keyAttrName_; }
  bool hasOwnedCollectionSetting() const noexcept { return hasOwnedSetting_; }
  std::uint32_t ownedCollectionSetting() const noexcept { return ownedSetting_; }
  // The attribute that this one is a copy of (copyForType), else null.
  const VekAttr* copiedFrom() const noexcept { return copiedFrom_.ptr(); }

  // Settings, all stored and readable above.
  // A copy of this attribute for type (owner type, everything else equal), put onto
  // type's attribute node; the caller queues it. Throws RangeException for a null type
  // and NameInUseException when type's node has an attribute of that name already.
  virtual Ptr<VekAttr> copyForType(const Ptr<const VekType>& type) const;
  virtual void keyTypeIs(const VekType* keyType);
  virtual void argNameQEnq(const Name& name);
  virtual void argTypeQEnq(const Name& typeName);
  virtual void keyAttrNameIs(const Name& name);
  virtual void ownedCollectionSettingIs(std::uint32_t setting);
  virtual void introspectionFlagsIs(VekAttrIntrospectionFlags flags);

  // Sub-attributes by name (the attribute node of a type holds the type's attributes),
  // in insertion order.
  // The attribute of that name, or null.
  Ptr<const VekAttr> attr(const Name& name) const;
  // Removes the attribute of that name and returns it; null when there is none.
  Ptr<VekAttr> attrDel(const Name& name);
  // Creates an attribute of this node's owner: value type entryType, the flags and id,
  // introspection flags 0; anchor and anchorExtra are kept as given. Throws
  // NameInUseException when the name is taken (attrDel it first) and RangeException for
  // an empty name.
  Ptr<VekAttr> attrIs(const Name& name, const Ptr<const VekType>& entryType, const VekAttr* anchor,
                      const VekAttr* anchorExtra, const AttrFlags& flags, AttributeId id);
  // Puts an attribute made elsewhere onto this node (same errors as attrIs).
  void attrInsert(const Ptr<VekAttr>& attr);
  std::span<const Ptr<VekAttr>> attrs() const noexcept;
  std::size_t attrCount() const noexcept { return attrs().size(); }

 private:
  struct Children;

  const VekType* owner_;
  const VekType* valueType_;
  const VekType* keyType_;
  AttrFlags flags_;
  VekAttrIntrospectionFlags introspection_;
  AttributeId id_;
  bool hasOwnedSetting_ = false;
  std::uint32_t ownedSetting_ = 0;
  const VekAttr* anchor_ = nullptr;
  const VekAttr* anchorExtra_ = nullptr;
  Ptr<const VekAttr> copiedFrom_;
  std::vector<Name> argNames_;
  std::vector<Name> argTypes_;
  Name keyAttrName_;
  std::unique_ptr<Children> children_;
};

// The attribute node of a type: an attribute named after the type, owned by it, whose
// sub-attributes are the type's attributes.
class VEK_EXPORT VekTypeAttr : public VekAttr {
 public:
  explicit VekTypeAttr(const VekType* owner);
  ~VekTypeAttr() override;
};

// ---------------------------------------------------------------------------------------
// Type descriptor.

class VEK_EXPORT VekType : public VFPtrInterface {
 public:
  class VekTypeFlags {
   public:
    constexpr VekTypeFlags() noexcept = default;
    constexpr explicit VekTypeFlags(std::uint32_t v) noexcept : value_(v) {}
    constexpr std::uint32_t value() const noexcept { return value_; }
    friend constexpr bool operator==(VekTypeFlags, VekTypeFlags) noexcept = default;

   private:
    std::uint32_t value_ = 0;
  };

  // Scope and base are held without a reference; descriptors live for the process.
  VekType(Name name, const VekType* scope, const VekType* base, VekTypeFlags flags);
  VekType(const VekType&) = delete;
  VekType& operator=(const VekType&) = delete;

  // Virtual operations after PtrInterface's, in slot order. The defaults: both newEntity
  // and the four wrapping hooks throw UnsupportedOperationException; childAttrLogIs does
  // nothing (a type without owned collections makes no child adapters).
  ~VekType() override;
  virtual Ptr<Entity> newEntity(const Name& name, Dir* dir) const;
  virtual Ptr<Entity> newEntity(const Ptr<NboAttrLog::In>& in,
                                PtrInterface::NotifieeConst::Vek_BitSet flags, unsigned int n,
                                PtrInterface* p) const;
  virtual void childAttrLogIs(const Ptr<const VekAttr>& attr, const Ptr<PtrInterface>& child,
                              const Ptr<NboAttrLog::Out>& out) const;
  virtual Ptr<GenericIf> genericIf(const void* value, bool isConst) const;
  virtual Ptr<GenericIf> genericIf(const GenericIf* list, bool isConst) const;
  virtual Ptr<GenericIf> genericIf(const String8& text, bool isConst) const;
  virtual Ptr<GenericIf> genericIf_(PtrInterface* obj, bool isConst) const;

  // A wrapper of obj made by obj's own descriptor (obj->fwkType()->genericIf_); null for a
  // null obj. An object without a descriptor throws UnsupportedOperationException.
  // (A template only so that it compiles where GenericIf is complete.)
  template <class G = GenericIf>
  static Ptr<G> genericIf(PtrInterface* obj, bool isConst) {
    if (!obj) return Ptr<G>();
    const VekType* t = obj->fwkType();
    if (!t) noTypeDescriptor("genericIf");
    return t->genericIf_(obj, isConst);
  }

  // Publication by qualified name. Publishing a descriptor again under the same name does
  // nothing; a descriptor may be published under further names. Returns type.
  // Throws RangeException for a null type or an empty name, NameInUseException when
  // another descriptor holds the name.
  static const VekType* typeNodeIs(const VekType* type, const Name& qualifiedName);
  // The descriptor published under the name, or null.
  static const VekType* typeNode(const Name& qualifiedName) noexcept;
  struct TypeNode {
    Name name;
    const VekType* type;
  };
  // Every publication, in order.
  static std::vector<TypeNode> typeNodes();

  const Name& name() const noexcept { return name_; }
  const VekType* scope() const noexcept { return scope_; }
  const VekType* base() const noexcept { return base_; }
  VekTypeFlags flags() const noexcept { return flags_; }
  // The first name the type was published under; empty before.
  const Name& qualifiedName() const noexcept { return qualifiedName_; }
  // True when t is this type or one of its bases.
  bool isA(const VekType* t) const noexcept;

  // The attribute node: the type's attributes by name. Never null.
  VekTypeAttr* typeAttr() const noexcept { return typeAttr_.ptr(); }

  // Kind and size.
  void sizeIs(unsigned int size) noexcept { size_ = size; }
  unsigned int size() const noexcept { return size_; }
  void isEntityIs(bool b) noexcept { isEntity_ = b; }
  bool isEntity() const noexcept { return isEntity_; }
  void isValueIs(bool b) noexcept { isValue_ = b; }
  bool isValue() const noexcept { return isValue_; }
  // An enum type: setting it true also gives the node the framework's attribute "value"
  // (id 1, unsigned int) unless the node has one.
  void isEnumTypeIs(bool b);
  bool isEnumType() const noexcept { return isEnumType_; }
  void hasGenericIfSupportIs(bool b) noexcept { hasGenericIfSupport_ = b; }
  bool hasGenericIfSupport() const noexcept { return hasGenericIfSupport_; }

  // Queues, iterated head to tail. Entries are appended as given (no duplicate test).
  void attributeQEnq(const Ptr<VekAttr>& attr);
  std::span<const Ptr<VekAttr>> attributeQ() const noexcept { return attributeQ_; }
  // The derived types' index on the base: const, as the base itself does not change.
  void derivedTypeQEnq(const Ptr<const VekType>& derived) const;
  std::span<const Ptr<const VekType>> derivedTypeQ() const noexcept { return derivedTypeQ_; }
  void constructorArgNameQEnq(const Name& name);
  void constructorArgTypeQEnq(const Name& typeName);
  std::span<const Name> constructorArgNameQ() const noexcept { return ctorArgNames_; }
  std::span<const Name> constructorArgTypeQ() const noexcept { return ctorArgTypes_; }

  void defaultCollectionIs(const Ptr<const VekAttr>& attr) { defaultCollection_ = attr; }
  const VekAttr* defaultCollection() const noexcept { return defaultCollection_.ptr(); }
  // An enum's value attribute; kept without a reference (it lives on the node).
  void valAttrIs(const VekAttr* attr) const noexcept { valAttr_ = attr; }
  const VekAttr* valAttr() const noexcept { return valAttr_; }

 protected:
  // A nondestructing descriptor survives the release of its last reference.
  void handleZeroRef() const noexcept override;

 private:
  [[noreturn]] void unsupported(std::string_view operation) const;
  [[noreturn]] static void noTypeDescriptor(std::string_view operation);

  Name name_;
  mutable Name qualifiedName_;
  const VekType* scope_;
  const VekType* base_;
  VekTypeFlags flags_;
  unsigned int size_ = 0;
  bool isEntity_ = false;
  bool isValue_ = false;
  bool isEnumType_ = false;
  bool hasGenericIfSupport_ = false;
  Ptr<VekTypeAttr> typeAttr_;
  std::vector<Ptr<VekAttr>> attributeQ_;
  mutable std::vector<Ptr<const VekType>> derivedTypeQ_;
  std::vector<Name> ctorArgNames_;
  std::vector<Name> ctorArgTypes_;
  Ptr<const VekAttr> defaultCollection_;
  mutable const VekAttr* valAttr_ = nullptr;
};

// Publishes the descriptor that make() returns into cache, once also when threads ask at
// the same time: the cache is read and set atomically, the first store wins, and a
// caller that lost deletes what it made (unshared until then) and returns the winner's.
// published(t) runs for the winner only, after the store. make() must not read cache; a
// throwing make() leaves the cache as it was.
template <class T, class Make, class Published>
T* publishOnce(T*& cache, Make&& make, Published&& published) {
  std::atomic_ref<T*> slot(cache);
  if (T* t = slot.load(std::memory_order_acquire)) return t;
  T* made = make();
  T* winner = nullptr;
  if (!slot.compare_exchange_strong(winner, made, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    delete made;
    return winner;
  }
  published(made);
  return made;
}

template <class T, class Make>
T* publishOnce(T*& cache, Make&& make) {
  return publishOnce(cache, std::forward<Make>(make), [](T*) {});
}

// The accessor scheme of a lazily created descriptor of class T (default-constructible,
// derived from VekType), cached in cache:
//   a set cache is returned; else the registration runs and a cache it set is returned;
//   else T is created, made nondestructing and published (publishOnce) and, when it has
//   a base, queued on its base's derived-type queue by the caller that published it. A
//   throwing construction leaves the cache null.
template <class T>
T* lazyFwkType(T*& cache, void (*registration)()) {
  if (T* t = std::atomic_ref<T*>(cache).load(std::memory_order_acquire)) return t;
  if (registration) registration();
  return publishOnce(
      cache,
      [] {
        T* t = new T();
        t->isNondestructingIs(true);
        return t;
      },
      [](T* t) {
        if (const VekType* b = t->base()) b->derivedTypeQEnq(Ptr<const VekType>(t));
      });
}

// ---------------------------------------------------------------------------------------
// The framework's own descriptors.

namespace detail {
enum class BuiltinKind : unsigned {
  boolKind,
  doubleKind,
  u32Kind,
  intKind,
  string8Kind,
  nameKind,
  voidPtrKind,
  count
};
VEK_EXPORT const VekType* builtinType(BuiltinKind kind);

template <class T>
struct BuiltinKindOf;  // no descriptor for other types
template <>
struct BuiltinKindOf<bool> {
  static constexpr BuiltinKind value = BuiltinKind::boolKind;
};
template <>
struct BuiltinKindOf<double> {  // also Vek::Seconds
  static constexpr BuiltinKind value = BuiltinKind::doubleKind;
};
template <>
struct BuiltinKindOf<unsigned int> {
  static constexpr BuiltinKind value = BuiltinKind::u32Kind;
};
template <>
struct BuiltinKindOf<int> {
  static constexpr BuiltinKind value = BuiltinKind::intKind;
};
template <>
struct BuiltinKindOf<String8> {
  static constexpr BuiltinKind value = BuiltinKind::string8Kind;
};
template <>
struct BuiltinKindOf<Name> {
  static constexpr BuiltinKind value = BuiltinKind::nameKind;
};
template <>
struct BuiltinKindOf<void*> {
  static constexpr BuiltinKind value = BuiltinKind::voidPtrKind;
};
}  // namespace detail

// Descriptors of the builtin value types: bool, double (Seconds), unsigned int, int,
// String8, Name (the same as Name::_fwkType()) and void* (handlers and functions).
// Short names: "bool", "double", "unsigned int", "int", "String8", "Name", "void*".
template <class T>
struct Builtin {
  static const VekType* _fwkType() { return detail::builtinType(detail::BuiltinKindOf<T>::value); }
};

// Ids of the framework attributes that every entity type inherits (copies of the
// entity descriptor's attribute queue, in this order): "name" (Name), "parent"
// (Entity), "fullName" (String8), and the function attribute
// "vekNboAttrLogSaForMsgChannel" (void*, id 0).
inline constexpr AttributeId entityNameAttrId = 1;
inline constexpr AttributeId entityParentAttrId = 2;
inline constexpr AttributeId entityFullNameAttrId = 3;
// The value attribute of an enum type.
inline constexpr AttributeId enumValueAttrId = 1;

// A counted no-op that the registrations call with the addresses of pointers to members
// of Ptr<T>, so that those members are kept; counts its calls.
VEK_EXPORT void forcePointerAccessH(const void* memberPointerAddress) noexcept;
VEK_EXPORT std::uint64_t forcePointerAccessHCount() noexcept;

// ---------------------------------------------------------------------------------------
// Introspection: the process-wide reactor and the registry it reports to.

// One thing the reactor was told. depth is the number of scopes open around it.
struct VEK_EXPORT IntrospectionEvent {
  enum class Kind : std::uint8_t { nameSpace, type, scopeExit, defAttr, attr, attrContextExit };

  Kind kind;
  std::uint32_t depth = 0;
  // The namespace, type or attribute name; for scopeExit the name of the closed scope.
  Name name;
  // type: the type; defAttr and attr: the owner; scopeExit: the closed type, if one.
  Ptr<const VekType> type;
  // type: the base, or null.
  Ptr<const VekType> base;
  // defAttr and attr: the attribute.
  Ptr<const VekAttr> attr;

  // A stable one-line form, for example
  //   "namespace Stage", "type Config : Entity", "end Config",
  //   "def Config.enabled id=262 value=bool key=String8 flags=0x1a20143,0x1000400 intro=0x2",
  //   "attr AgentConfig.event id=259 value=EventConfig key=Name flags=0x9a20143,0x11000400
  //    intro=0x22 anchor=AgentConfig.name keyAttr=name args=(name:Vek::Name,
  //    agent:Vek::String) owned=0" (one line), "attrEnd".
  // Types are named by their short names.
  String8 text() const;
};

// A type as declared: its base, the names of the scopes open around its declaration
// (outermost first) and the attributes reported for it (defAttr and attr), in order.
struct VEK_EXPORT IntrospectionTypeRecord {
  Ptr<const VekType> type;
  Ptr<const VekType> base;
  std::vector<Name> scope;
  std::vector<Ptr<const VekAttr>> attrs;
};

// The registry object: the enabled byte, and the record of everything reported to it.
class VEK_EXPORT IntrospectionRegistry : public VFPtrInterface {
 public:
  IntrospectionRegistry() noexcept;
  ~IntrospectionRegistry() override;

  bool enabled() const noexcept { return enabled_ != 0; }
  void enabledIs(bool b) noexcept { enabled_ = b ? 1 : 0; }

  std::span<const IntrospectionEvent> events() const noexcept { return events_; }
  // The events' text forms, one line each, indented two blanks per depth.
  String8 traceText() const;
  // The declared types, in declaration order.
  std::span<const IntrospectionTypeRecord> types() const noexcept { return types_; }
  // The first declaration of the type, or null.
  const IntrospectionTypeRecord* typeRecord(const VekType* type) const noexcept;
  // Scopes (namespaces and types) and attribute contexts open now.
  std::size_t openScopes() const noexcept { return scopes_.size(); }
  std::size_t openAttrContexts() const noexcept { return attrContexts_; }
  // Forgets the record; open scopes stay open.
  void recordDelAll() noexcept;

 private:
  friend class IntrospectionReactor;
  struct Scope {
    Name name;
    Ptr<const VekType> type;  // null for a namespace
  };

  void nameSpaceIs(const Name& name);
  void typeIs(const Ptr<const VekType>& type, const Ptr<const VekType>& base);
  void scopeExitIs();
  void attrIs(IntrospectionEvent::Kind kind, const Ptr<const VekAttr>& attr);
  void attrContextExitIs();

  std::uint8_t enabled_ = 0;
  std::size_t attrContexts_ = 0;
  std::vector<Scope> scopes_;
  std::vector<IntrospectionEvent> events_;
  std::vector<IntrospectionTypeRecord> types_;
};

// The reactor through which libraries declare their types. Declarations are recorded by
// the attached registry; with none attached they are dropped (defNoninstantiatingAttr
// still creates its attribute). Registrations declare only while attachedAndEnabled().
class VEK_EXPORT IntrospectionReactor : public VFPtrInterface {
 public:
  // The process-wide reactor, created on first use; never null. It starts detached,
  // ("disabled": attached to a registry that is not enabled)
  // unless the environment variable VEK_INTROSPECTION is set to a value other than ""
  // and "0": then it starts attached to a new, enabled registry.
  static Ptr<IntrospectionReactor> global();

  IntrospectionReactor() noexcept;
  ~IntrospectionReactor() override;

  const Ptr<IntrospectionRegistry>& registry() const noexcept { return registry_; }
  // Attaches a registry (null detaches).
  void registryIs(const Ptr<IntrospectionRegistry>& registry) { registry_ = registry; }
  bool attached() const noexcept { return registry_.ptr() != nullptr; }
  bool enabled() const noexcept { return registry_ && registry_->enabled(); }
  bool attachedAndEnabled() const noexcept { return enabled(); }

  // Opens a namespace scope.
  virtual void handleNameSpace(const char* name);
  // Opens a type scope. Throws RangeException for a null type.
  virtual void handleType(const Ptr<const VekType>& type, const Ptr<const VekType>& base);
  // Closes the innermost scope; InternalException when none is open.
  virtual void handleScopeExit();
  // Creates a plain attribute (introspection flags as given), puts it onto its owner's
  // attribute node and reports it. The owner's attribute queue is left alone. Throws
  // RangeException for a null owner or an empty name, NameInUseException when the owner
  // has an attribute of that name.
  virtual Ptr<VekAttr> defNoninstantiatingAttr(const Ptr<const VekType>& owner, Name name,
                                               const Ptr<const VekType>& valueType,
                                               const Ptr<const VekType>& keyType,
                                               const VekAttr::AttrFlags& flags,
                                               VekAttr::VekAttrIntrospectionFlags introspection,
                                               AttributeId id);
  // Reports an attribute made by the caller and opens its attribute context.
  virtual void handleAttr(const Ptr<const VekAttr>& attr);
  // Closes the attribute context; InternalException when none is open.
  virtual void handleAttrContextExit();

 private:
  Ptr<IntrospectionRegistry> registry_;
};

}  // namespace Vek
