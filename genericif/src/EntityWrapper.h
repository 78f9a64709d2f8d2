// The entity wrappers' runtime: the lifecycle of a wrapper and of its reactor adapter
// comes from the framework's templates (Vek/GenericIfWrapper.h); this adds what the
// generated wrappers share on top, and the iterator objects of the model's collections.
// The generated GenericIf_ of an entity type derives from EntityWrapper<E, Self>, its
// GenericIf_Adapter_ from EntityAdapter<E, Wrapper>.
//
// References: the wrapper holds its entity (as its notifier, counted) and its adapter
// (counted, the adapter's only lasting reference); the adapter holds a raw back pointer
// to the wrapper, cleared by the wrapper's destructor, and its entity without a
// reference. The adapter stands in the entity's reactor list in the wrapper's place, at
// the tail; the wrapper itself stays out of every list.
#pragma once

#include <type_traits>

#include <Vek/Entity.h>
#include <Vek/GenericIf.h>
#include <Vek/GenericIfWrapper.h>
#include <Vek/Ptr.h>
#include <Vek/Registry.h>
#include <Vek/String.h>

#include "Iteration.h"
#include "Schemes.h"

namespace Stage::GenericIfRt {

// The adapter: the framework's reactor template; the generated hooks pass each change
// on to wrapper(), which is null once the wrapper is gone.
template <class E, class Wrapper>
using EntityAdapter = Vek::GenericIfAdapterT<E, Wrapper>;

// The wrapper: the framework's entity-wrapper template (lifecycle, rebinding, zombie
// and switch rules, voidPtrIs, obj, clone), with the report of a keyed change.
template <class E, class Self>
class EntityWrapper : public Vek::GenericIfEntityT<E, Self> {
 public:
  using Vek::GenericIfEntityT<E, Self>::GenericIfEntityT;

 protected:
  // The entity for an operation that needs one.
  const E& ent() const { return this->entity(); }
  E& ent() { return this->entity(); }

  // A report of one entry of a keyed collection (the key slot is on the adapter).
  template <class K>
  void reportEntry(Vek::AttributeId id, K& lastKey, std::uint8_t& count, const K& key) {
    this->reportKey(id, lastKey, count, key, Descriptor<K>::get());
  }
};

// How the elements of a collection of each kind are wrapped.
enum class ElementKind { value, owned, reference };
template <ElementKind kind>
using AccessOf =
    std::conditional_t<kind == ElementKind::value, Vek::GenericIfValueAccess,
                       std::conditional_t<kind == ElementKind::owned, Vek::GenericIfOwnedAccess,
                                          Vek::GenericIfRefAccess>>;

// The queue's iterator object: the queue's own re-find rule (Iteration.h). It holds the
// entity counted so that the queue outlives it.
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
  return new Vek::GenericIfCollIterator<Map, AccessOf<kind>>(Ptr<const Vek::PtrInterface>(&e),
                                                             map.iteratorConst());
}
template <class E, ElementKind kind, class Map>
Vek::GenericIf::IteratorObj* mapIteratorKey(const E& e, const Map& map, const IndexArg& key,
                                            const char* missingText) {
  using Key = typename Map::KeyType;
  if (!key) G::throwTypeException(missingText);
  const Key k = argOf<Key>(*key);
  return new Vek::GenericIfCollIterator<Map, AccessOf<kind>>(Ptr<const Vek::PtrInterface>(&e),
                                                             Vek::genericIfPositionOf(map, k));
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
