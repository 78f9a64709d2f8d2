// The mechanisms behind the generated generic wrappers of entities, of counted objects
// and of their collections. A generated wrapper derives from one of the class templates
// and adds its attribute operations, its change hooks and its delivery.
//
//   GenericIfEntityT<E, Self>   the wrapper of an entity of type E: binding, notification
//                               and zombie states kept in step with its reactor, type(),
//                               voidPtrIs(), obj(), clone(). Self is the wrapper class,
//                               constructible from (const Ptr<E>&, bool); Self::Adapter
//                               its reactor class, derived from GenericIfAdapterT<E, Self>
//                               and constructible from (const Ptr<E>&, GenericIfEntity*).
//   GenericIfAdapterT<E, W>     that reactor: an E::Notifiee registered at the tail of its
//                               entity's reactor list, holding the entity without a
//                               reference and its wrapper by a raw back pointer, which the
//                               wrapper clears before it goes.
//   GenericIfObjectT<T, Self>   the wrapper of a counted object of type T that is no
//                               entity: holds it counted; Self is constructible from
//                               (T*, bool).
//   GenericIfCollIterator<C, A> the iterator object over a HashMap or a LinkQueue C; it
//                               holds a counted reference to the collection's owner, so the
//                               collection outlives it whatever happens to the wrapper. A
//                               says how keys and elements are wrapped: GenericIfValueAccess,
//                               GenericIfOwnedAccess, GenericIfRefAccess, GenericIfQueueAccess.
//   genericIfIterator<A>, genericIfIteratorAt<A>   the iterator values of the creators.
//
// References: client -> wrapper (counted) -> entity (counted) and -> adapter (counted, the
// only lasting reference); adapter -> wrapper (raw); adapter -> entity (weak); the
// entity's reactor list -> adapter (link). No cycle.
//
// What a generated entity wrapper adds (see the test entity of tests/vek for one):
//   - class Adapter : GenericIfAdapterT<E, Self>, overriding each hook of E's reactor
//     base to call the wrapper's hook of the same name when wrapper() is set (the
//     argument-less collection hooks call wrapper()->onAttribute(id));
//   - a constructor (const Ptr<E>&, bool) that passes both to GenericIfEntityT;
//   - attributeOp: checkConst(op), then its attributes by id with argument(), noIndex(),
//     wrapValue() and wrapObj(), every other id to GenericIfEntity::attributeOp;
//   - the two iterator creators with genericIfIterator and genericIfIteratorAt;
//   - its hooks with reportAttribute, reportNothing and reportKey (the adapter's key
//     slots), and handleNotification with pendingAttributeIdTake, redispatch and
//     deliverCollection;
//   - the static list constructor with GenericIf::ListReader.
// The descriptor's genericIf_ returns Self::genericIfIs(obj, isConst); its genericIf from a
// text Self::genericIfIs(strepToValue<Ptr<E>>(text).ptr(), isConst) (Vek/ObjectRef.h).
#pragma once

#include <type_traits>
#include <utility>

#include <Vek/GenericIf.h>
#include <Vek/HashMap.h>
#include <Vek/LinkQueue.h>

namespace Vek {

// ---------------------------------------------------------------------------------------
// Entity wrappers.

template <class E, class Self>
class GenericIfEntityT : public GenericIfEntity {
 public:
  using EntityType = E;

  // What the descriptor's genericIf_ returns: a wrapper of obj when it is an E, of no
  // entity otherwise, with notifications on.
  static Ptr<Self> genericIfIs(PtrInterface* obj, bool isConst) {
    Ptr<Self> w = make<Self>(Ptr<E>(dynamic_cast<E*>(obj)), isConst);
    w->hasNotificationActiveIs(true);
    return w;
  }

  // Switches the wrapper and then its adapter.
  void hasNotificationActiveIs(bool on) override {
    if (on == hasNotificationActive()) return;
    PtrInterface::NotifieeConst::hasNotificationActiveIs(on);
    if (adapter_) adapter_->hasNotificationActiveIs(on);
  }

  // Binds adapter and wrapper to p when it is an E; an object of another type, like
  // null, binds both to no entity.
  void notifierIs(const Ptr<const PtrInterface>& p) override {
    const E* e = dynamic_cast<const E*>(p.ptr());
    if (adapter_) adapter_->notifierIs(Ptr<const PtrInterface>(e));
    entityIs(e);
  }

  // Marks the adapter (which switches itself off, and the wrapper with it, when marked)
  // and then the wrapper.
  void vekDoZombieReactors(bool on) override {
    if (on == vekMarkedForDeletion()) return;
    if (adapter_) adapter()->vekDoZombieReactors(on);
    vekMarkedForDeletionIs(on);
  }

  const VekType* type() const override { return E::_fwkType(); }
  // The entity (null when unbound) for E's descriptor and its bases (Entity's and
  // PtrInterface's included); any other: the type error with E's short name.
  void* voidPtrIs(const VekType* t) const override {
    const VekType* own = E::_fwkType();
    if (t && (t == own || own->isA(t) || t == Vek::Entity::_fwkType() ||
              t == PtrInterface::_fwkType())) {
      return const_cast<E*>(obj());
    }
    throwTypeException(typeName());
  }

  const E* obj() const override { return static_cast<const E*>(notifier()); }
  E* obj() override { return const_cast<E*>(static_cast<const E*>(notifier())); }

  using GenericIf::clone;
  // A new wrapper of the same entity: a second adapter joins the entity's list.
  Ptr<GenericIf> clone() override { return genericIfIs(obj(), isConst()); }

  // The adapter, never null after construction.
  auto* adapter() const noexcept { return static_cast<typename Self::Adapter*>(adapter_.ptr()); }

 protected:
  GenericIfEntityT(const Ptr<E>& e, bool isConst) : GenericIfEntity(isConst) {
    Ptr<typename Self::Adapter> a =
        make<typename Self::Adapter>(e, static_cast<GenericIfEntity*>(this));
    a->hasNotificationActiveIs(true);
    adapter_ = std::move(a);
    vekRegisteredIs(false);
    notifierIs(e);
  }

  // Unbinds the adapter (it leaves the reactor list) and clears its back pointer before
  // releasing it: a notification pass that still holds it then reaches nothing.
  ~GenericIfEntityT() override {
    isWeakReferenceIs(false);
    if (adapter_) {
      adapter_->notifierIs(nullptr);
      adapter()->wrapperIs(nullptr);
      adapter_ = nullptr;
    }
  }

  // The entity, or GenericIfNullObjectException.
  const E& entity() const {
    if (!obj()) throwNullObjectException(typeName());
    return *obj();
  }
  E& entity() {
    if (!obj()) throwNullObjectException(typeName());
    return *obj();
  }

 private:
  Ptr<PtrInterface::NotifieeConst> adapter_;
};

template <class E, class W>
class GenericIfAdapterT : public E::Notifiee {
 public:
  GenericIfAdapterT(const Ptr<E>& e, GenericIfEntity* wrapper) : wrapper_(wrapper) {
    this->isRegisteredNotifieeIs(true);
    this->notifierIs(Ptr<const PtrInterface>(e));
    this->PtrInterface::NotifieeConst::isWeakReferenceIs(true);
  }

  // The wrapper; null once it is gone.
  W* wrapper() const noexcept { return static_cast<W*>(wrapper_); }
  void wrapperIs(GenericIfEntity* w) noexcept { wrapper_ = w; }
  // The same as counted pointers.
  Ptr<W> vekReactorAdapter() const { return Ptr<W>(wrapper()); }
  void vekReactorAdapterIs(const Ptr<W>& w) noexcept { wrapper_ = w.ptr(); }

  // Switches the adapter (leaving or rejoining the reactor list) and then its wrapper,
  // unless the adapter is marked for deletion.
  void hasNotificationActiveIs(bool on) override {
    if (on == this->hasNotificationActive()) return;
    E::Notifiee::hasNotificationActiveIs(on);
    if (wrapper_ && !this->vekMarkedForDeletion()) wrapper_->hasNotificationActiveIs(on);
  }

  // The wrapper stands for the adapter: not a stream adapter, so the adapter joins at
  // the tail.
  Ptr<PtrInterface::NotifieeConst> vekReactor() const override {
    return Ptr<PtrInterface::NotifieeConst>(wrapper_);
  }
  PtrInterface::NotifieeConst* vekRawReactor() const override { return wrapper_; }

  void onNotificationException(AttributeId id) override {
    if (wrapper_) wrapper_->onNotificationException(id);
  }
  // Tells the wrapper, then switches off (the wrapper with it).
  void onZeroReferences() override {
    if (wrapper_) wrapper_->onZeroReferences();
    hasNotificationActiveIs(false);
  }

  // While bound: switches off when marked, on when unmarked (the wrapper follows only
  // the first); then sets the mark.
  virtual void vekDoZombieReactors(bool on) {
    if (on == this->vekMarkedForDeletion()) return;
    if (this->PtrInterface::NotifieeConst::notifier()) hasNotificationActiveIs(!on);
    this->vekMarkedForDeletionIs(on);
  }

 private:
  GenericIfEntity* wrapper_;
};

// ---------------------------------------------------------------------------------------
// Wrappers of counted objects that are no entities.

template <class T, class Self>
class GenericIfObjectT : public GenericIfPtrInterface {
 public:
  using ObjectType = T;

  // A wrapper of obj when it is a T, of none otherwise, with notifications on.
  static Ptr<Self> genericIfIs(PtrInterface* obj, bool isConst) {
    Ptr<Self> w = make<Self>(dynamic_cast<T*>(obj), isConst);
    w->hasNotificationActiveIs(true);
    return w;
  }

  const T* obj() const override { return obj_.ptr(); }
  T* obj() override { return obj_.ptr(); }
  // Holds o instead (a reference is taken first, then the old one released).
  void objIs(T* o) { obj_ = o; }

  const VekType* type() const override { return T::_fwkType(); }
  void* voidPtrIs(const VekType* t) const override {
    const VekType* own = T::_fwkType();
    if (t && (t == own || own->isA(t) || t == PtrInterface::_fwkType())) return obj_.ptr();
    throwTypeException(typeName());
  }
  using GenericIf::clone;
  // A new wrapper of the same object.
  Ptr<GenericIf> clone() override { return genericIfIs(obj_.ptr(), isConst()); }

 protected:
  GenericIfObjectT(T* obj, bool isConst) : GenericIfPtrInterface(isConst, true), obj_(obj) {}

  // The object, or GenericIfNullObjectException.
  T& object() const {
    if (!obj_) throwNullObjectException(typeName());
    return *obj_;
  }

 private:
  Ptr<T> obj_;
};

// ---------------------------------------------------------------------------------------
// Iteration over collections.

// How keys and elements are wrapped. Keys are const wrappers of copies; elements follow
// the wrapper's const flag.
// Keyed collections: keys fwkKey() (a reference reads its key from the target now).
struct GenericIfKeyedAccess {
  template <class E>
  static Ptr<const GenericIf> key(const E& e) {
    return GenericIf::wrapValue(e.fwkKey(), true);
  }
};
// Value collections: elements value() (copies).
struct GenericIfValueAccess : GenericIfKeyedAccess {
  template <class E>
  static Ptr<GenericIf> obj(const E& e, bool isConst) {
    return GenericIf::wrapValue(e.value(), isConst);
  }
};
// Owned collections: the entries are the children, keyed by name; elements wrap them.
struct GenericIfOwnedAccess : GenericIfKeyedAccess {
  template <class E>
  static Ptr<GenericIf> obj(const E& e, bool isConst) {
    return GenericIf::wrapObj(const_cast<E*>(&e), isConst);
  }
};
// Reference collections: elements wrap the target.
struct GenericIfRefAccess : GenericIfKeyedAccess {
  template <class E>
  static Ptr<GenericIf> obj(const E& e, bool isConst) {
    return GenericIf::wrapObj(e.target().ptr(), isConst);
  }
};
// Queues: keys the indices, elements the values (copies).
struct GenericIfQueueAccess {
  template <class E>
  static Ptr<const GenericIf> key(const E& e) {
    return GenericIf::wrapValue(e.index(), true);
  }
  template <class E>
  static Ptr<GenericIf> obj(const E& e, bool isConst) {
    return GenericIf::wrapValue(e.value(), isConst);
  }
};

template <class Coll, class Access>
class GenericIfCollIterator final : public GenericIf::IteratorObj {
 public:
  using Iterator = typename Coll::IteratorConst;

  GenericIfCollIterator(Ptr<const PtrInterface> owner, Iterator it) noexcept
      : owner_(std::move(owner)), it_(std::move(it)) {}

  bool nonNull() const noexcept override { return static_cast<bool>(it_); }
  void inc() override {
    if (it_) ++it_;
  }
  IteratorObj* clone() const override { return new GenericIfCollIterator(*this); }
  Ptr<const GenericIf> key() const override { return it_ ? Access::key(*it_) : nullptr; }
  Ptr<GenericIf> obj(bool isConst) const override {
    return it_ ? Access::obj(*it_, isConst) : nullptr;
  }

  const Iterator& iterator() const noexcept { return it_; }

 private:
  Ptr<const PtrInterface> owner_;
  Iterator it_;
};

// The position of key in c: the entry of the key, or the end. A map finds it in the
// key's chain; a queue walks from the head.
template <class Coll, class Key>
typename Coll::IteratorConst genericIfPositionOf(const Coll& c, const Key& key) {
  if constexpr (requires { c.lowerBound(key); }) {
    typename Coll::IteratorConst it = c.lowerBound(key);
    if (it && !(it->fwkKey() == key)) return {};
    return it;
  } else {
    typename Coll::IteratorConst it = c.iteratorConst();
    while (it && !(it->index() == key)) ++it;
    return it;
  }
}

// An iterator value of wrapper w over the collection c of owner, standing on c's first
// entry (at the end when c is empty).
template <class Access, class Coll>
GenericIf::AttributeIteratorConst genericIfIterator(const GenericIf& w, AttributeId id,
                                                    const PtrInterface& owner, const Coll& c) {
  auto* obj =
      new GenericIfCollIterator<Coll, Access>(Ptr<const PtrInterface>(&owner), c.iteratorConst());
  return GenericIf::AttributeIteratorConst(Ptr<const GenericIf>(&w), id, obj);
}

// The same, standing on the entry of key; at the end when c has none.
template <class Access, class Coll, class Key>
GenericIf::AttributeIteratorConst genericIfIteratorAt(const GenericIf& w, AttributeId id,
                                                      const PtrInterface& owner, const Coll& c,
                                                      const Key& key) {
  auto* obj = new GenericIfCollIterator<Coll, Access>(Ptr<const PtrInterface>(&owner),
                                                      genericIfPositionOf(c, key));
  return GenericIf::AttributeIteratorConst(Ptr<const GenericIf>(&w), id, obj);
}

}  // namespace Vek
