// The generic interface: counted wrappers through which a generic client reads, changes,
// compares and iterates the attributes of any object by attribute id, builds objects
// from argument lists and follows an object's changes.
//
// Public API
//   GenericIf            base of every wrapper: the const flag; type() and voidPtrIs();
//                        attributeOp(op, index, value), attributeId(name),
//                        attributeString(id); strRep(); clone(); the nine iterator
//                        operations; the change reports onAttribute(id) and
//                        onAttribute(id, key) with their gate vekOnAttribute().
//   GenericIf::AttributeOp          the request {attribute id, operation id} and the ids.
//   GenericIf::List, List_          the argument list (a sequence of Ptr<GenericIf>, null
//                                   allowed) and its wrapper.
//   GenericIf::ListReader           reads a list argument by the list-construction rules.
//   GenericIf::AttributeIteratorConst  the iterator value {wrapper, attribute id, iterator
//                                   object}; copying and destruction go through the wrapper.
//   GenericIf::IteratorObj          base of iterator objects (templates: GenericIfWrapper.h).
//   GenericIf::Client               receives the change reports of the wrappers it is set on.
//   GenericIfPtrInterface           base of wrappers of counted objects: obj().
//   GenericIfEntity                 base of entity wrappers; serves the framework attributes.
//   GenericIfDir                    the wrapper of directories (Vek::Dir).
//   GenericIfValueT<T, Self>        base of wrappers of values held by copy.
//   GenericIfBuiltin<T>             wrappers of bool, double, unsigned int, int, String8, Name
//                                   and void*, made by the Builtin<T> descriptors.
//   GenericIfException and its subclasses: the errors of the throw operations, each with
//                                   the text it was given (text()) and exception id 60.
//
// Rules every wrapper follows
//   - Const rule: operation ids 0x80 to 0xff modify; on a const wrapper they fail with
//     GenericIfConstException "attempting to modify a const instance" before anything
//     else is looked at.
//   - Arguments are wrappers; an argument's value is taken with its voidPtrIs(descriptor)
//     and copied. A wrapper asked for a type it does not hold throws the type error with
//     its own type's short name. The index is taken before the value.
//   - Results are new wrappers with the const flag of the wrapper that made them: values
//     are copied in, objects are wrapped live. An operation without a result returns null.
//   - A wrapper bound to no object answers obj() and voidPtrIs() with null; every
//     operation that needs the object throws GenericIfNullObjectException.
//
// Change reports. A wrapper that hears of a change asks the gate vekOnAttribute(id,
// count). Without an activity (actsm() null), or when the activity does not defer, the
// change is reported at once to the client. Otherwise the gate keeps it: the one-byte
// pending count of a keyed collection is raised (it stops at 255), the pending attribute
// id becomes the id (0 before), stays (the same id, -1 or -2) or becomes -1 (another id),
// and the wrapper queues itself on the activity (once per batch: when the id was 0),
// whose deliver() later calls the wrapper's handleNotification(). Pending ids: 0 nothing,
// an id, -1 every attribute (collections by their counts), -2 every attribute with every
// collection whole. The gate, the pending id and redispatch() belong to GenericIf, the
// only reactor that reports through a gate; switching notifications on and off is the
// reactor base's (PtrInterface::NotifieeConst::hasNotificationActiveIs).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Vek/Activity.h>
#include <Vek/Entity.h>
#include <Vek/Exception.h>
#include <Vek/Ptr.h>
#include <Vek/Registry.h>
#include <Vek/String.h>
#include <Vek/Text.h>
#include <Vek/Types.h>

namespace Vek {

// ---------------------------------------------------------------------------------------
// Errors of the generic interface. text() is the text the throw operation was given (an
// attribute, argument or type name); what() says what went wrong.

class VEK_EXPORT GenericIfException : public Exception {
 public:
  const std::string& text() const noexcept { return text_; }

 protected:
  GenericIfException(std::string message, std::string_view text);

 private:
  std::string text_;
};

// A modifying operation on a const wrapper. what() is the text.
class VEK_EXPORT GenericIfConstException final : public GenericIfException {
 public:
  explicit GenericIfConstException(std::string_view text);
};

// An index given to an attribute that takes none; text: the attribute.
class VEK_EXPORT GenericIfBadIndexAttrException final : public GenericIfException {
 public:
  explicit GenericIfBadIndexAttrException(std::string_view attr);
};

// An operation the attribute does not serve; text: the attribute. iteration(): the
// attribute cannot be iterated (opId() is then 0).
class VEK_EXPORT GenericIfOpNotSupportedException final : public GenericIfException {
 public:
  GenericIfOpNotSupportedException(std::string_view attr, std::uint32_t opId, bool iteration);
  std::uint32_t opId() const noexcept { return opId_; }
  bool iteration() const noexcept { return iteration_; }

 private:
  std::uint32_t opId_;
  bool iteration_;
};

// A missing argument, or one of the wrong type; text: the argument's name, or the short
// name of the type of the wrapper that refused it.
class VEK_EXPORT GenericIfTypeException final : public GenericIfException {
 public:
  explicit GenericIfTypeException(std::string_view text);
};

// A surplus or unexpected argument; text: the type or attribute being built or called.
class VEK_EXPORT GenericIfUnknownArgException final : public GenericIfException {
 public:
  explicit GenericIfUnknownArgException(std::string_view text);
};

// An attribute the wrapper does not have. text: the unknown name, or (with attrId()) the
// short name of the wrapper's type.
class VEK_EXPORT GenericIfUnknownAttrException final : public GenericIfException {
 public:
  explicit GenericIfUnknownAttrException(std::string_view text,
                                         std::optional<AttributeId> id = std::nullopt);
  std::optional<AttributeId> attrId() const noexcept { return attrId_; }

 private:
  std::optional<AttributeId> attrId_;
};

// An operation that needs the wrapped object on a wrapper bound to none; text: the short
// name of the wrapper's type.
class VEK_EXPORT GenericIfNullObjectException final : public GenericIfException {
 public:
  explicit GenericIfNullObjectException(std::string_view typeName);
};

// ---------------------------------------------------------------------------------------
// The base of every wrapper.

class VEK_EXPORT GenericIf : public PtrInterface::Notifiee {
 public:
  // The operation request: an attribute and what to do with it.
  struct AttributeOp {
    using OpId = std::uint32_t;
    static constexpr OpId get = 0;                // the value, entry or entity
    static constexpr OpId memberCount = 1;        // unsigned: the number of entries
    static constexpr OpId modificationCount = 2;  // unsigned: the modification counter
    static constexpr OpId exists = 3;             // bool: an entry under the index
    static constexpr OpId set = 0x80;
    static constexpr OpId del = 0x81;  // the removed value, entry or entity
    static constexpr OpId enq = 0x82;
    static constexpr OpId deq = 0x83;  // the removed head entry
    // Comparisons of a value with the comparand given as the index; bool results.
    static constexpr OpId equal = 0x100;
    static constexpr OpId notEqual = 0x101;
    static constexpr OpId greater = 0x102;
    static constexpr OpId less = 0x103;
    static constexpr OpId greaterOrEqual = 0x104;
    static constexpr OpId lessOrEqual = 0x105;
    static constexpr OpId isDefault = 0x106;  // equal to the type's default value

    AttributeId attrId = 0;
    OpId opId = get;

    static constexpr bool isModifying(OpId op) noexcept { return op >= 0x80 && op <= 0xff; }
    constexpr bool isModifying() const noexcept { return isModifying(opId); }
  };
  using OpId = AttributeOp::OpId;

  class List;
  class List_;
  class ListReader;
  class IteratorObj;
  class AttributeIteratorConst;
  class Client;

  // The text of the const error.
  static constexpr std::string_view constInstanceText = "attempting to modify a const instance";

  GenericIf(const GenericIf&) = delete;
  GenericIf& operator=(const GenericIf&) = delete;
  ~GenericIf() override;

  // Set at construction, never changed.
  bool isConst() const noexcept { return isConst_; }

  // ---- the generic operations, in slot order ----

  // The descriptor of the wrapped value's or object's type.
  virtual const VekType* type() const = 0;
  // The address of the wrapped value (or the object) as the given descriptor's type, or
  // the type error with the short name of this wrapper's type. No reference is taken;
  // callers copy what they need and never write through it. (Objects single-inherit
  // PtrInterface, so an object's address serves the descriptors of its bases too.)
  virtual void* voidPtrIs(const VekType* type) const = 0;
  // The name of an attribute of type(): from its attribute node, else the id's decimal.
  virtual String8 attributeString(AttributeId id) const;
  // The id of an attribute by name: from type()'s attribute node, else
  // GenericIfUnknownAttrException with the name.
  virtual AttributeId attributeId(String8 name) const;
  // Serves the request or throws. The base: the const rule; attribute 0 with get
  // returns clone(); any other operation on attribute 0 is not supported, any other
  // attribute is unknown.
  virtual Ptr<GenericIf> attributeOp(const AttributeOp& op, const Ptr<const GenericIf>& index,
                                     const Ptr<GenericIf>& value);
  // The text form of the value; the base's is empty.
  virtual String8 strRep() const;
  // Marks the wrapper for deletion or clears the mark; entity wrappers pass it on to
  // their reactor first.
  virtual void vekDoZombieReactors(bool on);

  // Iteration. The creators throw the op-not-supported error (iteration) for an
  // attribute that cannot be iterated; the other seven work on the iterator value's
  // object through its virtual operations and answer null, false or nothing when it has
  // none. Wrappers of collections override the two creators (GenericIfWrapper.h).
  virtual AttributeIteratorConst attributeIteratorConst(AttributeId id) const;
  virtual AttributeIteratorConst attributeIteratorKeyConst(AttributeId id,
                                                           const Ptr<const GenericIf>& key) const;
  // The current element as a new wrapper with this wrapper's const flag; null at the end.
  virtual Ptr<GenericIf> attributeIterator_iterObj(const AttributeIteratorConst& it);
  virtual Ptr<const GenericIf> attributeIterator_iterObj(const AttributeIteratorConst& it) const;
  // Steps the iterator object in place; at the end it stays. Returns null.
  virtual IteratorObj* attributeIterator_iterInc(const AttributeIteratorConst& it) const;
  // The current key as a new const wrapper; null at the end.
  virtual Ptr<const GenericIf> attributeIterator_iterKey(const AttributeIteratorConst& it) const;
  // A new iterator object in the same state; null when the value holds none.
  virtual IteratorObj* attributeIterator_iterClone(const AttributeIteratorConst& it) const;
  virtual bool attributeIterator_nonNull(const AttributeIteratorConst& it) const;
  // Destroys the value's iterator object. Returns null. Must not throw.
  virtual IteratorObj* attributeIterator_iterDel(const AttributeIteratorConst& it) const;
  // The non-const entry points: the const creators.
  virtual AttributeIteratorConst attributeIterator(AttributeId id);
  virtual AttributeIteratorConst attributeIteratorKey(AttributeId id,
                                                      const Ptr<const GenericIf>& key);

  // A new wrapper of the same value (a copy) or object, with the same const flag and
  // notifications on.
  virtual Ptr<GenericIf> clone() = 0;
  Ptr<GenericIf> clone() const { return const_cast<GenericIf*>(this)->clone(); }

  // ---- change reports ----

  // Reports a change of a scalar attribute, or of a whole collection, to the client.
  void onAttribute(AttributeId id) override;
  // Reports a change of one entry; key is a wrapper of its key.
  void onAttribute(AttributeId id, const Ptr<const GenericIf>& key);

  // The client that receives the reports; null drops them. The wrapper holds it counted:
  // a client that holds its wrappers clears itself from them when it is done.
  const Ptr<Client>& client() const noexcept { return client_; }
  void clientIs(const Ptr<Client>& client) { client_ = client; }

  // The gate. True: the change is kept for later and must not be reported now (see the
  // top of this file); pendingCount is the keyed collection's count, null for others.
  bool vekOnAttribute(AttributeId id, std::uint8_t* pendingCount);
  // The activity whose delivery state decides the gate; null reports at once.
  void activitySmIs(const Ptr<ActivitySm>& sm) { activitySm_ = sm; }
  const Ptr<ActivitySm>& activitySm() const noexcept { return activitySm_; }
  ActivitySm* actsm() override;
  ActivityConfig* activityPtr() const override;
  // Called between the reports of one delivery: tells the activity.
  virtual void redispatch(ActivitySm* sm);
  // The base delivery: takes the pending id (it becomes 0) and reports a positive one
  // with onAttribute(id). Wrappers with hooks deliver their attributes themselves.
  void handleNotification(ActivityConfig* activity) override;

  AttributeId pendingAttributeId() const noexcept { return pendingAttributeId_; }
  void pendingAttributeIdIs(AttributeId id) noexcept { pendingAttributeId_ = id; }

  // ---- throw operations; none returns ----

  [[noreturn]] static void throwConstException(std::string_view text = constInstanceText);
  [[noreturn]] static void throwBadIndexAttrException(std::string_view attr);
  [[noreturn]] static void throwOpNotSupportedException(std::string_view attr, OpId op,
                                                        bool iteration);
  [[noreturn]] static void throwTypeException(std::string_view text);
  [[noreturn]] static void throwUnknownArgException(std::string_view text);
  [[noreturn]] static void throwUnknownAttrException(std::string_view text);
  [[noreturn]] static void throwUnknownAttrException(std::string_view typeName, AttributeId id);
  [[noreturn]] static void throwNullObjectException(std::string_view typeName);

  // ---- helpers for wrappers ----

  // The descriptor of T: T::_fwkType() when T has one, else Builtin<T>::_fwkType().
  template <class T>
  static const VekType* fwkTypeOf() {
    if constexpr (requires { T::_fwkType(); }) {
      return T::_fwkType();
    } else {
      return Builtin<T>::_fwkType();
    }
  }
  // A new wrapper of a copy of v made by its descriptor (by default fwkTypeOf<T>()).
  template <class T>
  static Ptr<GenericIf> wrapValue(const VekType* type, const T& v, bool isConst) {
    const T copy(v);
    return type->genericIf(static_cast<const void*>(&copy), isConst);
  }
  template <class T>
  static Ptr<GenericIf> wrapValue(const T& v, bool isConst) {
    return wrapValue(fwkTypeOf<T>(), v, isConst);
  }
  // A wrapper of the live object made by its own descriptor; null for null.
  static Ptr<GenericIf> wrapObj(PtrInterface* obj, bool isConst);

  // The copied value of argument arg as a T, described by type (by default
  // fwkTypeOf<T>()): a null arg is the type error with missingText; a wrapper of another
  // type refuses in its voidPtrIs.
  template <class T>
  static T argument(const GenericIf* arg, const VekType* type, std::string_view missingText) {
    if (!arg) throwTypeException(missingText);
    return *static_cast<const T*>(checkedValue(arg->voidPtrIs(type), arg));
  }
  template <class T>
  static T argument(const GenericIf* arg, std::string_view missingText) {
    return argument<T>(arg, fwkTypeOf<T>(), missingText);
  }
  // The object of argument arg as a T* (null for a null arg or an unbound wrapper).
  template <class T>
  static T* objArgument(const GenericIf* arg, const VekType* type) {
    return arg ? static_cast<T*>(arg->voidPtrIs(type)) : nullptr;
  }
  // True when g is a List_ (derived classes included).
  static bool isList(const GenericIf* g) noexcept;

 protected:
  // Notifications on, pending id 0, no notifier; registered as given (value wrappers
  // are, entity wrappers are not).
  GenericIf(bool isConst, bool registered) noexcept;

  // The const rule for op.
  void checkConst(const AttributeOp& op) const {
    if (isConst_ && op.isModifying()) throwConstException();
  }
  // The bad-index error for attr when an index is given.
  static void noIndex(const GenericIf* index, std::string_view attr) {
    if (index) throwBadIndexAttrException(attr);
  }
  // The short name of type(), for the errors.
  std::string_view typeName() const noexcept;

  // ---- the hooks of wrappers that report changes ----

  // A scalar attribute (or a whole collection): the gate, actsm(), onAttribute(id).
  void reportAttribute(AttributeId id);
  // An attribute that is never reported: the gate and actsm() only.
  void reportNothing(AttributeId id);
  // One entry of a keyed collection: the last key, the gate with the collection's
  // pending count, actsm(), then onAttribute(id, a wrapper of the key made by keyType
  // with this wrapper's const flag).
  template <class K>
  void reportKey(AttributeId id, K& lastKey, std::uint8_t& pendingCount, const K& key,
                 const VekType* keyType) {
    lastKey = key;
    if (vekOnAttribute(id, &pendingCount)) return;
    actsm();
    const Ptr<const GenericIf> k = wrapValue(keyType, key, isConst_);
    onAttribute(id, k);
  }
  template <class K>
  void reportKey(AttributeId id, K& lastKey, std::uint8_t& pendingCount, const K& key) {
    reportKey(id, lastKey, pendingCount, key, fwkTypeOf<K>());
  }
  // The delivery of one collection: its count is taken (it becomes 0); more than one
  // change, or whole: onAttribute(id); exactly one: keyedHook(a copy of the last key).
  template <class K, class Hook>
  void deliverCollection(AttributeId id, const K& lastKey, std::uint8_t& pendingCount, bool whole,
                         Hook&& keyedHook) {
    const K key(lastKey);
    const std::uint8_t n = std::exchange(pendingCount, std::uint8_t{0});
    if (n > 1 || whole) {
      onAttribute(id);
    } else if (n == 1) {
      keyedHook(key);
    }
  }
  // The pending id, which becomes 0.
  AttributeId pendingAttributeIdTake() noexcept { return std::exchange(pendingAttributeId_, 0); }

 private:
  static const void* checkedValue(const void* p, const GenericIf* arg);

  Ptr<ActivitySm> activitySm_;
  Ptr<Client> client_;
  AttributeId pendingAttributeId_ = 0;
  const bool isConst_;
};

// ---------------------------------------------------------------------------------------
// Reports to generic clients.

// Receives the reports of the wrappers that it is set on; the hooks do nothing by default.
// A hook that throws passes the exception to whoever made the wrapper report.
class VEK_EXPORT GenericIf::Client : public VFPtrInterface {
 public:
  ~Client() override;
  virtual void onAttribute(GenericIf& source, AttributeId id);
  virtual void onAttribute(GenericIf& source, AttributeId id, const Ptr<const GenericIf>& key);
};

// ---------------------------------------------------------------------------------------
// Argument lists.

// A sequence of element wrappers, null allowed, in the order the client built it.
// Copies share the elements (counted). Enqueue and dequeue take amortised constant time:
// dequeued slots at the front are reclaimed once they are at least half of the storage.
class VEK_EXPORT GenericIf::List {
 public:
  using Element = Ptr<GenericIf>;

  // The descriptor of lists: genericIf(address) wraps a copy (an empty list for null),
  // genericIf(list) a copy of the given List_'s list.
  static const VekType* _fwkType();

  List() noexcept = default;
  List(std::initializer_list<Element> elements) : elements_(elements) {}
  // A copy holds the elements only, not the dequeued slots before them.
  List(const List& o) : elements_(o.begin(), o.end()) {}
  List(List&& o) noexcept : elements_(std::move(o.elements_)), head_(std::exchange(o.head_, 0)) {}
  List& operator=(const List& o) {
    if (this != &o) *this = List(o);
    return *this;
  }
  List& operator=(List&& o) noexcept {
    if (this != &o) {
      elements_ = std::move(o.elements_);
      head_ = std::exchange(o.head_, 0);
      o.elements_.clear();
    }
    return *this;
  }

  std::size_t size() const noexcept { return elements_.size() - head_; }
  bool empty() const noexcept { return size() == 0; }
  // Element i; i must be below size().
  const Element& operator[](std::size_t i) const noexcept { return elements_[head_ + i]; }
  const Element* begin() const noexcept { return elements_.data() + head_; }
  const Element* end() const noexcept { return elements_.data() + elements_.size(); }

  void enq(Element e) { elements_.push_back(std::move(e)); }
  // Removes and returns the head; null for an empty list.
  Element deq();

  // Equal: the same elements (by identity) in the same order.
  friend bool operator==(const List& a, const List& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // The elements are elements_[head_ ..]; the slots before head_ are empty.
  std::vector<Element> elements_;
  std::size_t head_ = 0;
};

// The wrapper of an argument list. It serves attribute 0: get with an unsigned index
// (the element itself, not a copy; the type error "vek_index" without an index, a
// RangeException past the end), member count, enqueue of the value argument (null
// allowed) and dequeue (the head, or null). A list never contains itself, also not
// through nested lists, and nests at most maxDepth lists deep: an enqueue or listIs that
// would break either rule throws RangeException and changes nothing. The check visits
// each distinct nested list once, however often it is shared; an enqueue looks only at
// the new element.
class VEK_EXPORT GenericIf::List_ : public GenericIf {
 public:
  static constexpr std::size_t maxDepth = 32;
  // The largest text form in bytes (16 MiB); strRep() of a longer one throws
  // RangeException. Shared nested lists make a text form grow exponentially with depth.
  static constexpr std::size_t maxTextSize = std::size_t(16) << 20;

  explicit List_(List list = {}, bool isConst = false);
  ~List_() override;
  // A new wrapper with notifications on.
  static Ptr<List_> genericIfIs(List list = {}, bool isConst = false);

  const List& list() const noexcept { return list_; }
  void listIs(List list);

  const VekType* type() const override;
  // Only List::_fwkType(); any other: the type error "List".
  void* voidPtrIs(const VekType* type) const override;
  Ptr<GenericIf> attributeOp(const AttributeOp& op, const Ptr<const GenericIf>& index,
                             const Ptr<GenericIf>& value) override;
  // "[" the elements' text forms (null for a null element) joined by ", " "]". Nested
  // lists are written in place, without recursion; past maxTextSize bytes: RangeException.
  String8 strRep() const override;
  using GenericIf::clone;
  Ptr<GenericIf> clone() override;

 private:
  void checkNesting(const List& list) const;

  List list_;
};

// Reads a list argument by the rules of construction from a list: the argument must be a
// List_; elements are taken from the head, one per constructor argument; a missing or
// null element is the type error with the argument's name; a surplus element is the
// unknown-argument error, tested by end() after the last argument. The reader works on
// its own copy of the list, so the caller's list never changes.
class VEK_EXPORT GenericIf::ListReader {
 public:
  // Not a List_ (or null): the type error "Vek::GenericIf::List_".
  explicit ListReader(const GenericIf* arg);
  explicit ListReader(const Ptr<const GenericIf>& arg) : ListReader(arg.ptr()) {}

  // The list had no element at all.
  bool empty() const noexcept { return list_.empty(); }
  std::size_t remaining() const noexcept { return list_.size() - pos_; }

  // The next element's value as a T, taken through type (by default fwkTypeOf<T>()).
  template <class T>
  T next(const VekType* type, std::string_view argName) {
    return argument<T>(nextElement(argName), type, argName);
  }
  template <class T>
  T next(std::string_view argName) {
    return next<T>(fwkTypeOf<T>(), argName);
  }
  // The next element's wrapper, which is not null: else the type error argName.
  const GenericIf* nextElement(std::string_view argName);
  // The unknown-argument error text when elements are left.
  void end(std::string_view text) const;

 private:
  List list_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------
// Iteration.

// Base of the objects behind iterator values: a position in one collection. Made by a
// wrapper's iterator creator, copied by clone(), owned by one iterator value.
class VEK_EXPORT GenericIf::IteratorObj {
 public:
  virtual ~IteratorObj();
  // Stands on an entry.
  virtual bool nonNull() const noexcept = 0;
  // Steps to the next entry; nothing at the end.
  virtual void inc() = 0;
  virtual IteratorObj* clone() const = 0;
  // A new const wrapper of the current key; null at the end.
  virtual Ptr<const GenericIf> key() const = 0;
  // A new wrapper of the current element with the given const flag; null at the end.
  virtual Ptr<GenericIf> obj(bool isConst) const = 0;

 protected:
  IteratorObj() noexcept = default;
  IteratorObj(const IteratorObj&) = default;
  IteratorObj& operator=(const IteratorObj&) = default;
};

// The iterator value: the wrapper that made it (counted), the attribute id and the
// iterator object it owns. A copy gets its own object through the wrapper's
// attributeIterator_iterClone, destruction disposes of it through
// attributeIterator_iterDel. A default value has no wrapper and stands nowhere.
class VEK_EXPORT GenericIf::AttributeIteratorConst {
 public:
  AttributeIteratorConst() noexcept = default;
  // Takes over obj.
  AttributeIteratorConst(Ptr<const GenericIf> wrapper, AttributeId id, IteratorObj* obj) noexcept
      : wrapper_(std::move(wrapper)), obj_(obj), id_(id) {}
  AttributeIteratorConst(const AttributeIteratorConst& o);
  AttributeIteratorConst(AttributeIteratorConst&& o) noexcept
      : wrapper_(std::move(o.wrapper_)), obj_(std::exchange(o.obj_, nullptr)), id_(o.id_) {}
  AttributeIteratorConst& operator=(AttributeIteratorConst o) noexcept {
    swap(o);
    return *this;
  }
  ~AttributeIteratorConst();

  const Ptr<const GenericIf>& genericIf() const noexcept { return wrapper_; }
  AttributeId attributeId() const noexcept { return id_; }
  IteratorObj* iteratorObj() const noexcept { return obj_; }

  // Through the wrapper's operations:
  bool nonNull() const;
  explicit operator bool() const { return nonNull(); }
  AttributeIteratorConst& operator++();
  Ptr<const GenericIf> key() const;
  // The element, const exactly when the wrapper is.
  Ptr<GenericIf> obj() const;

  void swap(AttributeIteratorConst& o) noexcept {
    std::swap(wrapper_, o.wrapper_);
    std::swap(obj_, o.obj_);
    std::swap(id_, o.id_);
  }

 private:
  Ptr<const GenericIf> wrapper_;
  IteratorObj* obj_ = nullptr;
  AttributeId id_ = 0;
};

// ---------------------------------------------------------------------------------------
// Wrappers of counted objects and of entities.

// Base of wrappers of a counted object (that is no value): obj() is the object, null when
// the wrapper is bound to none; no reference is taken for the caller.
class VEK_EXPORT GenericIfPtrInterface : public GenericIf {
 public:
  ~GenericIfPtrInterface() override;
  virtual const PtrInterface* obj() const = 0;
  virtual PtrInterface* obj() = 0;
  // "null" for no object, else the short type name.
  String8 strRep() const override;

 protected:
  using GenericIf::GenericIf;
};

// Base of entity wrappers. The entity is the wrapper's notifier (held counted); the
// wrapper stays out of every reactor list (its reactor stands there). It serves the
// framework attributes of every entity, read-only except isNondestructing:
//   0 fwkKey (Name), 1 name (Name), 2 parent (entity), 3 fullName (String8),
//   6 isNondestructing (bool; get and set), 154 vekHasAttrLogInterface (bool).
// Each refuses an index and every operation but those listed; other ids are unknown.
class VEK_EXPORT GenericIfEntity : public GenericIfPtrInterface {
 public:
  ~GenericIfEntity() override;
  const Entity* obj() const override = 0;
  Entity* obj() override = 0;

  Ptr<GenericIf> attributeOp(const AttributeOp& op, const Ptr<const GenericIf>& index,
                             const Ptr<GenericIf>& value) override;
  // The framework attributes by name, else the base's answer.
  AttributeId attributeId(String8 name) const override;
  String8 attributeString(AttributeId id) const override;
  // The entity's full name in the string text form, or "null".
  String8 strRep() const override;

 protected:
  explicit GenericIfEntity(bool isConst) noexcept : GenericIfPtrInterface(isConst, false) {}
  // Binds the wrapper to e (null for none), holding it counted; the wrapper stays
  // unregistered. The typed notifierIs of a wrapper casts its argument and calls this.
  void entityIs(const Entity* e);
  // The entity, or GenericIfNullObjectException.
  const Entity& entity() const;
  Entity& entity();
};

// The wrapper of a directory, made by the directory descriptor's genericIf_. A directory
// has no attributes of its own and reports nothing: the wrapper serves the framework
// attributes and has no reactor. notifierIs with an object that is no Dir binds it to
// none.
class VEK_EXPORT GenericIfDir final : public GenericIfEntity {
 public:
  GenericIfDir(const Ptr<Dir>& dir, bool isConst);
  ~GenericIfDir() override;
  // A wrapper of obj when it is a Dir, of none otherwise, with notifications on.
  static Ptr<GenericIfDir> genericIfIs(PtrInterface* obj, bool isConst);

  void notifierIs(const Ptr<const PtrInterface>& p) override;
  const VekType* type() const override;
  // The directory for the descriptors of Dir, Entity and PtrInterface; else the type
  // error "Dir".
  void* voidPtrIs(const VekType* type) const override;
  const Dir* obj() const override;
  Dir* obj() override;
  using GenericIf::clone;
  Ptr<GenericIf> clone() override;
};

// ---------------------------------------------------------------------------------------
// Wrappers of values.

// The base of a wrapper of a value of type T, which it holds by copy. Self is the wrapper
// class, constructible from (T, bool); its descriptor is Self::vekValueType(), by
// default fwkTypeOf<T>() (a wrapper of an enum names its descriptor there). The
// wrapper is registered, has no notifier and reports nothing.
template <class T, class Self>
class VEK_EXPORT GenericIfValueT : public GenericIf {
 public:
  using ValueType = T;

  static const VekType* vekValueType() { return fwkTypeOf<T>(); }
  // A new wrapper with notifications on.
  static Ptr<Self> genericIfIs(T value, bool isConst) {
    Ptr<Self> w = make<Self>(std::move(value), isConst);
    w->hasNotificationActiveIs(true);
    return w;
  }
  // The descriptor's creators: a copy of the T at the address (T() for null); the value
  // read from the whole text by strepToValue.
  static Ptr<GenericIf> genericIfFromAddress(const void* value, bool isConst) {
    return genericIfIs(value ? *static_cast<const T*>(value) : T(), isConst);
  }
  static Ptr<GenericIf> genericIfFromText(const String8& text, bool isConst) {
    return genericIfIs(strepToValue<T>(text), isConst);
  }

  const T& value() const noexcept { return value_; }
  void valIs(T v) { value_ = std::move(v); }

  const VekType* type() const override { return Self::vekValueType(); }
  // Only the own descriptor; any other: the type error with its short name.
  void* voidPtrIs(const VekType* t) const override {
    if (t == type()) return const_cast<T*>(&value_);
    throwTypeException(typeName());
  }
  using GenericIf::clone;
  Ptr<GenericIf> clone() override { return genericIfIs(value_, isConst()); }

 protected:
  GenericIfValueT(T value, bool isConst) : GenericIf(isConst, true), value_(std::move(value)) {}

  // The comparisons of attribute 0: isDefault compares with T(); equal and notEqual,
  // and with Ordered also greater to lessOrEqual, compare the value (left) with the
  // index argument's (right; none given: the type error "vekOpArg"). Null for any
  // other operation, which the caller then handles.
  template <bool Ordered>
  Ptr<GenericIf> comparison(OpId op, const GenericIf* index) const {
    using Op = AttributeOp;
    if (op == Op::isDefault) return wrapValue(value_ == T(), isConst());
    if (op < Op::equal || op > (Ordered ? Op::lessOrEqual : Op::notEqual)) return nullptr;
    const T other = argument<T>(index, type(), "vekOpArg");
    bool r = false;
    switch (op) {
      case Op::equal:
        r = value_ == other;
        break;
      case Op::notEqual:
        r = value_ != other;
        break;
      default:
        if constexpr (Ordered) {
          switch (op) {
            case Op::greater:
              r = value_ > other;
              break;
            case Op::less:
              r = value_ < other;
              break;
            case Op::greaterOrEqual:
              r = value_ >= other;
              break;
            default:
              r = value_ <= other;
              break;
          }
        }
    }
    return wrapValue(r, isConst());
  }

 private:
  T value_;
};

// The wrapper of a builtin value: bool, double, unsigned int, int, String8, Name, void*.
// It serves attribute 0, the value itself: get (a copy), set from the value argument
// (the type error with the short type name without one), and the comparisons with the
// index as comparand: equal to lessOrEqual for the ordered types, equal and notEqual for
// void*, and isDefault (false, 0, empty, null) for all. Any other id is unknown.
template <class T>
class VEK_EXPORT GenericIfBuiltin final : public GenericIfValueT<T, GenericIfBuiltin<T>> {
  using Base = GenericIfValueT<T, GenericIfBuiltin<T>>;

 public:
  GenericIfBuiltin(T value, bool isConst);
  ~GenericIfBuiltin() override;

  Ptr<GenericIf> attributeOp(const GenericIf::AttributeOp& op, const Ptr<const GenericIf>& index,
                             const Ptr<GenericIf>& value) override;
  // valueToStrep of the value; for void* "null" or the address in hex.
  String8 strRep() const override;
};

extern template class GenericIfBuiltin<bool>;
extern template class GenericIfBuiltin<double>;
extern template class GenericIfBuiltin<unsigned int>;
extern template class GenericIfBuiltin<int>;
extern template class GenericIfBuiltin<String8>;
extern template class GenericIfBuiltin<Name>;
extern template class GenericIfBuiltin<void*>;

}  // namespace Vek
