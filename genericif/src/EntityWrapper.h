// The lifecycle of a generic entity wrapper and of its reactor adapter, written once for
// every entity type. The generated GenericIf_ of an entity type derives from
// EntityWrapper<E, Self>, its GenericIf_Adapter_ from EntityAdapter<E, Wrapper>.
//
// References: the wrapper holds its entity (as its notifier, counted) and its adapter
// (counted, the adapter's only lasting reference); the adapter holds a raw back pointer
// to the wrapper, cleared by the wrapper's destructor, and its entity without a
// reference. The adapter stands in the entity's reactor list in the wrapper's place, at
// the tail; the wrapper itself stays out of every list.
#pragma once

#include <Vek/Entity.h>
#include <Vek/GenericIf.h>
#include <Vek/Ptr.h>
#include <Vek/Registry.h>
#include <Vek/String.h>

#include "Iteration.h"
#include "Schemes.h"

namespace Stage::GenericIfRt {

template <class E, class Wrapper>
class EntityAdapter : public E::Notifiee {
 public:
  using Base = typename E::Notifiee;

  // Registers, binds to the entity (joining the tail of its reactor list) and then holds
  // it without a reference.
  EntityAdapter(const Ptr<E>& entity, Wrapper* wrapper) : wrapper_(wrapper) {
    this->isRegisteredNotifieeIs(true);
    this->notifierIs(entity);
    this->isWeakReferenceIs(true);
  }

  void hasNotificationActiveIs(bool on) override {
    if (on == this->hasNotificationActive()) return;
    Base::hasNotificationActiveIs(on);
    if (wrapper_ && !this->vekMarkedForDeletion()) wrapper_->hasNotificationActiveIs(on);
  }
  Ptr<Vek::PtrInterface::NotifieeConst> vekReactor() const override {
    return Ptr<Vek::PtrInterface::NotifieeConst>(wrapper_);
  }
  Vek::PtrInterface::NotifieeConst* vekRawReactor() const override { return wrapper_; }
  void onZeroReferences() override {
    if (wrapper_) wrapper_->Vek::PtrInterface::NotifieeConst::onZeroReferences();
    hasNotificationActiveIs(false);
  }
  void onNotificationException(Vek::AttributeId id) override {
    if (wrapper_) wrapper_->Vek::PtrInterface::NotifieeConst::onNotificationException(id);
  }
  // Switches the notifications while the old mark still holds, then marks.
  virtual void vekDoZombieReactors(bool on) {
    if (on == this->vekMarkedForDeletion()) return;
    if (this->notifier()) hasNotificationActiveIs(!on);
    this->vekMarkedForDeletionIs(on);
  }

  Ptr<Wrapper> vekReactorAdapter() const { return Ptr<Wrapper>(wrapper_); }
  void vekReactorAdapterIs(const Ptr<Wrapper>& w) {
    if (w.ptr() != wrapper_) wrapper_ = w.ptr();
  }

 protected:
  Wrapper* wrapper_;
};

template <class E, class Self>
class EntityWrapper : public Vek::GenericIfEntity {
 public:
  using AdapterBase = EntityAdapter<E, Self>;

  // The entity, or null; no reference for the caller. Only an E is ever bound.
  const E* obj() const override { return static_cast<const E*>(notifier()); }
  E* obj() override { return const_cast<E*>(static_cast<const E*>(notifier())); }

  void hasNotificationActiveIs(bool on) override {
    if (on == hasNotificationActive()) return;
    Vek::GenericIfEntity::hasNotificationActiveIs(on);
    if (adapter_) adapter_->hasNotificationActiveIs(on);
  }

  // Rebinds wrapper and adapter; an object of another type binds both to nothing.
  void notifierIs(const Ptr<const Vek::PtrInterface>& p) override {
    const Ptr<const Vek::PtrInterface> e(dynamic_cast<const E*>(p.ptr()));
    if (adapter_) adapter_->notifierIs(e);
    if (e.ptr() != notifier()) Vek::GenericIfEntity::notifierIs(e);
    isRegisteredNotifieeIs(false);
  }

  void vekDoZombieReactors(bool on) override {
    if (on == vekMarkedForDeletion()) return;
    if (adapter_) adapter_->vekDoZombieReactors(on);
    vekMarkedForDeletionIs(on);
  }

  const Vek::VekType* type() const override { return E::_fwkType(); }

  // The entity for its own descriptor, the entity descriptor and the counted-object
  // descriptor; the type error with the type's short name for any other.
  void* voidPtrIs(const Vek::VekType* t) const override {
    if (t == E::_fwkType() || t == Vek::Entity::_fwkType() || t == Vek::PtrInterface::_fwkType()) {
      return const_cast<E*>(obj());
    }
    throwTypeException(Self::shortName);
  }

  Vek::AttributeId attributeId(Vek::String8 name) const override {
    if (const Ptr<const Vek::VekAttr> a = type()->typeAttr()->attr(Vek::Name(name))) {
      return a->attributeId();
    }
    return Vek::GenericIfEntity::attributeId(name);
  }

  using Vek::GenericIf::clone;
  Ptr<Vek::GenericIf> clone() override {
    Ptr<Vek::GenericIf> w = Vek::make<Self>(Ptr<E>(obj()), isConst());
    w->hasNotificationActiveIs(true);
    return w;
  }

  const Ptr<AdapterBase>& adapter() const noexcept { return adapter_; }

 protected:
  explicit EntityWrapper(bool isConst) : Vek::GenericIfEntity(isConst) {}

  // The construction steps after the base state: the adapter, then the binding.
  void bind(const Ptr<E>& entity) {
    const Ptr<Self> self(static_cast<Self*>(this));
    adapter_ = Self::GenericIf_Adapter_::GenericIf_Adapter_Is(entity, self);
    isRegisteredNotifieeIs(false);
    notifierIs(entity);
  }

  ~EntityWrapper() override {
    isWeakReferenceIs(false);
    if (adapter_) {
      adapter_->notifierIs(Ptr<const Vek::PtrInterface>());
      adapter_->vekReactorAdapterIs(Ptr<Self>());
      adapter_ = nullptr;
    }
  }

  // The entity for an operation that needs one.
  const E& ent() const {
    if (!obj()) throwNullObjectException(Self::shortName);
    return *obj();
  }
  E& ent() {
    if (!obj()) throwNullObjectException(Self::shortName);
    return *obj();
  }

  // A report of one entry of a keyed collection (the key slot is on the adapter).
  template <class K>
  void reportEntry(Vek::AttributeId id, K& lastKey, std::uint8_t& count, const K& key) {
    reportKey(id, lastKey, count, key, Descriptor<K>::get());
  }

 private:
  Ptr<AdapterBase> adapter_;
};

// Iterator object over a keyed collection of an entity: holds the entity counted so
// that the map outlives it. Kind: how the element of an entry is wrapped.
enum class ElementKind { value, owned, reference };

template <class E, class Map, ElementKind kind>
class MapIteratorObj final : public Vek::GenericIf::IteratorObj {
 public:
  using Key = typename Map::KeyType;

  MapIteratorObj(const E* entity, typename Map::IteratorConst it)
      : entity_(entity), it_(std::move(it)) {}

  bool nonNull() const noexcept override { return static_cast<bool>(it_); }
  void inc() override { ++it_; }
  Vek::GenericIf::IteratorObj* clone() const override { return new MapIteratorObj(*this); }
  Ptr<const Vek::GenericIf> key() const override {
    if (!it_) return nullptr;
    return wrapValue<Key>(Key(it_->fwkKey()), true);
  }
  Ptr<Vek::GenericIf> obj(bool isConst) const override {
    if (!it_) return nullptr;
    if constexpr (kind == ElementKind::value) {
      return wrapValue<typename Map::ValueType>(it_->value(), isConst);
    } else if constexpr (kind == ElementKind::owned) {
      return wrapEntity(it_.ptr(), isConst);
    } else {
      return wrapEntity(it_->target().ptr(), isConst);
    }
  }

 private:
  Ptr<const E> entity_;
  typename Map::IteratorConst it_;
};

template <class E, class Queue>
class QueueIteratorObj final : public Vek::GenericIf::IteratorObj {
 public:
  QueueIteratorObj(const E* entity, QueueIteratorConst<Queue> it)
      : entity_(entity), it_(std::move(it)) {}

  bool nonNull() const noexcept override { return static_cast<bool>(it_); }
  void inc() override { it_.step(); }
  Vek::GenericIf::IteratorObj* clone() const override { return new QueueIteratorObj(*this); }
  Ptr<const Vek::GenericIf> key() const override {
    if (!it_) return nullptr;
    return wrapValue<unsigned int>(it_.ptr()->index(), true);
  }
  Ptr<Vek::GenericIf> obj(bool isConst) const override {
    if (!it_) return nullptr;
    return wrapValue<typename Queue::ValueType>(it_.ptr()->value(), isConst);
  }

 private:
  Ptr<const E> entity_;
  QueueIteratorConst<Queue> it_;
};

// The iterator creators of one collection.
template <class E, ElementKind kind, class Map>
Vek::GenericIf::IteratorObj* mapIteratorFirst(const E& e, const Map& map) {
  return new MapIteratorObj<E, Map, kind>(&e, map.iteratorConst());
}
template <class E, ElementKind kind, class Map>
Vek::GenericIf::IteratorObj* mapIteratorKey(const E& e, const Map& map, const IndexArg& key,
                                            const char* missingText) {
  using Key = typename Map::KeyType;
  if (!key) G::throwTypeException(missingText);
  const Key k = argOf<Key>(*key);
  return new MapIteratorObj<E, Map, kind>(&e, mapIteratorAt(map, k));
}
template <class E, class Queue>
Vek::GenericIf::IteratorObj* queueIteratorFirst(const E& e, const Queue& q) {
  return new QueueIteratorObj<E, Queue>(&e, QueueIteratorConst<Queue>(&q));
}
template <class E, class Queue>
Vek::GenericIf::IteratorObj* queueIteratorKey(const E& e, const Queue& q, const IndexArg& key) {
  if (!key) G::throwTypeException("vek_index");
  const unsigned int i = argOf<unsigned int>(*key);
  return new QueueIteratorObj<E, Queue>(&e, QueueIteratorConst<Queue>::at(&q, i));
}

}  // namespace Stage::GenericIfRt
