// The attribute schemes of the generic entity wrappers, one per kind: read-only, scalar,
// reference, value collection, owned collection, reference collection and queue. The
// generated wrappers name each attribute and hand its members to the scheme of its kind.
//
// Every scheme runs after the frame's const rule and dispatch. The order of the checks
// is fixed: index (presence, then type) before value (presence, then type), list
// elements in order before the surplus test; every check comes before the entity is
// touched, so a refused operation changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include <Vek/GenericIf.h>
#include <Vek/Ptr.h>
#include <Vek/Registry.h>
#include <Vek/String.h>

namespace Stage::GenericIfRt {

using Vek::Ptr;
using G = Vek::GenericIf;
using IndexArg = Ptr<const Vek::GenericIf>;
using ValueArg = Ptr<Vek::GenericIf>;

inline constexpr std::uint32_t opGet = G::AttributeOp::get;
inline constexpr std::uint32_t opMembers = G::AttributeOp::memberCount;
inline constexpr std::uint32_t opModifications = G::AttributeOp::modificationCount;
inline constexpr std::uint32_t opExists = G::AttributeOp::exists;
inline constexpr std::uint32_t opSet = G::AttributeOp::set;
inline constexpr std::uint32_t opDelete = G::AttributeOp::del;
inline constexpr std::uint32_t opEnqueue = G::AttributeOp::enq;
inline constexpr std::uint32_t opDequeue = G::AttributeOp::deq;

// The descriptor of a value of type T; the generated code specialises it for the enums.
template <class T>
struct Descriptor {
  static const Vek::VekType* get() { return G::fwkTypeOf<T>(); }
};

template <class T>
Ptr<G> wrapValue(const T& v, bool isConst) {
  return G::wrapValue(Descriptor<T>::get(), v, isConst);
}
inline Ptr<G> wrapEntity(const Vek::PtrInterface* e, bool isConst) {
  return G::wrapObj(const_cast<Vek::PtrInterface*>(e), isConst);
}
// The value of a given (non-null) argument as a T.
template <class T>
T argOf(const G& arg) {
  return G::argument<T>(&arg, Descriptor<T>::get(), "");
}
// The entity of a given argument as a counted pointer (null for an unbound wrapper).
template <class T>
Ptr<T> entityArgOf(const G& arg) {
  return Ptr<T>(G::objArgument<T>(&arg, T::_fwkType()));
}

[[noreturn]] inline void notSupported(const char* attr, std::uint32_t op) {
  G::throwOpNotSupportedException(attr, op, false);
}

// Read-only attribute: get only, no index.
template <class T, class Get>
Ptr<Vek::GenericIf> readOnly(std::uint32_t op, const IndexArg& index, bool isConst,
                             const char* attr, Get get) {
  if (index) G::throwBadIndexAttrException(attr);
  if (op != opGet) notSupported(attr, op);
  return wrapValue<T>(get(), isConst);
}

// Scalar: get and set; the index test comes before the operation id.
template <class T, class Get, class Set>
Ptr<Vek::GenericIf> scalar(std::uint32_t op, const IndexArg& index, const ValueArg& value,
                           bool isConst, const char* attr, Get get, Set set) {
  if (index) G::throwBadIndexAttrException(attr);
  if (op == opGet) return wrapValue<T>(get(), isConst);
  if (op != opSet) notSupported(attr, op);
  if (!value) G::throwTypeException(attr);
  const T v = argOf<T>(*value);
  set(v);
  return nullptr;
}

// Reference to another entity: get and set; a set without a value clears it.
template <class T, class Get, class Set>
Ptr<Vek::GenericIf> reference(std::uint32_t op, const IndexArg& index, const ValueArg& value,
                              bool isConst, const char* attr, Get get, Set set) {
  if (index) G::throwBadIndexAttrException(attr);
  if (op == opGet) return wrapEntity(get().ptr(), isConst);
  if (op != opSet) notSupported(attr, op);
  Vek::Ptr<T> e;
  if (value) e = entityArgOf<T>(*value);
  set(e);
  return nullptr;
}

// Value collection: Map is the entity's Vek::HashMap; set and del the entity's members.
template <class Map, class Set, class Del>
Ptr<Vek::GenericIf> valueCollection(std::uint32_t op, const IndexArg& index, const ValueArg& value,
                                    bool isConst, const char* attr, const Map& map, Set set,
                                    Del del) {
  using Key = typename Map::KeyType;
  using Value = typename Map::ValueType;
  if (op == opMembers) return wrapValue<unsigned int>(map.members(), isConst);
  if (op == opModifications) return wrapValue<unsigned int>(map.modifications(), isConst);
  if (op != opGet && op != opExists && op != opSet && op != opDelete) notSupported(attr, op);
  if (!index) G::throwTypeException("vek_index");
  const Key key = argOf<Key>(*index);
  switch (op) {
    case opGet: {
      const auto* e = map[key];
      return wrapValue<Value>(e ? e->value() : Value{}, isConst);
    }
    case opExists:
      return wrapValue<bool>(map[key] != nullptr, isConst);
    case opSet: {
      if (!value) G::throwTypeException(attr);
      const Value v = argOf<Value>(*value);
      set(key, v);
      return nullptr;
    }
    default:
      return wrapValue<Value>(del(key), isConst);
  }
}

// The elements of a list, one per constructor argument, in order (braced
// initialisation reads them left to right).
template <class... Args, std::size_t... I>
std::tuple<Args...> readArgs(G::ListReader& list, const char* const (&argNames)[sizeof...(Args)],
                             std::index_sequence<I...>) {
  return std::tuple<Args...>{list.template next<Args>(Descriptor<Args>::get(), argNames[I])...};
}

// Owned collection: the set builds the child from an argument list of its constructor
// arguments (Args: the argument types, argNames their names).
template <class Child, class... Args, class Map, class Set, class Del>
Ptr<Vek::GenericIf> ownedCollection(std::uint32_t op, const IndexArg& index, const ValueArg& value,
                                    bool isConst, const char* attr, const Map& map,
                                    const char* const (&argNames)[sizeof...(Args)], Set set,
                                    Del del) {
  if (op == opMembers) return wrapValue<unsigned int>(map.members(), isConst);
  if (op == opModifications) return wrapValue<unsigned int>(map.modifications(), isConst);
  if (op == opSet) {
    if (index) G::throwBadIndexAttrException(attr);
    G::ListReader list(value.ptr());
    auto args = readArgs<Args...>(list, argNames, std::index_sequence_for<Args...>());
    list.end(attr);
    return wrapEntity(std::apply(set, args).ptr(), isConst);
  }
  if (op != opGet && op != opExists && op != opDelete) notSupported(attr, op);
  if (!index) G::throwTypeException("name");
  const Vek::Name name = argOf<Vek::Name>(*index);
  switch (op) {
    case opGet:
      return wrapEntity(map[name], isConst);
    case opExists:
      return wrapValue<bool>(map[name] != nullptr, isConst);
    default:
      return wrapEntity(del(name).ptr(), isConst);
  }
}

// Reference collection: entities filed under one of their own attributes (keyText
// names it in the missing-index error); the set takes the entity without a key.
template <class Target, class Map, class Get, class Set, class Del>
Ptr<Vek::GenericIf> refCollection(std::uint32_t op, const IndexArg& index, const ValueArg& value,
                                  bool isConst, const char* attr, const char* keyText,
                                  const Map& map, Get get, Set set, Del del) {
  using Key = typename Map::KeyType;
  if (op == opMembers) return wrapValue<unsigned int>(map.members(), isConst);
  if (op == opModifications) return wrapValue<unsigned int>(map.modifications(), isConst);
  if (op == opSet) {
    if (index) G::throwBadIndexAttrException(attr);
    Vek::Ptr<Target> e;
    if (value) e = entityArgOf<Target>(*value);
    set(e);  // a null target throws the mutator's own range exception
    return nullptr;
  }
  if (op != opGet && op != opExists && op != opDelete) notSupported(attr, op);
  if (!index) G::throwTypeException(keyText);
  const Key key = argOf<Key>(*index);
  switch (op) {
    case opGet:
      return wrapEntity(get(key).ptr(), isConst);
    case opExists:
      return wrapValue<bool>(map[key] != nullptr, isConst);
    default:
      return wrapEntity(del(key).ptr(), isConst);
  }
}

// Queue of entries by unsigned index.
// Ops: the entity's members enq(v), deq(), set(i, v), del(i).
template <class Queue, class Ops>
Ptr<Vek::GenericIf> queue(std::uint32_t op, const IndexArg& index, const ValueArg& value,
                          bool isConst, const char* attr, const Queue& q, Ops ops) {
  using Value = typename Queue::ValueType;
  switch (op) {
    case opMembers:
      return wrapValue<unsigned int>(q.count(), isConst);
    case opModifications:
      return wrapValue<unsigned int>(q.modifications(), isConst);
    case opEnqueue: {
      if (!value) G::throwTypeException(attr);
      ops.enq(argOf<Value>(*value));
      return nullptr;
    }
    case opDequeue:
      return wrapValue<Value>(ops.deq(), isConst);
    case opGet:
    case opExists:
    case opSet:
    case opDelete:
      break;
    default:
      notSupported(attr, op);
  }
  if (!index) G::throwTypeException("vek_index");
  const unsigned int i = argOf<unsigned int>(*index);
  switch (op) {
    case opGet: {
      const auto* e = q.find(i);
      return wrapValue<Value>(e ? e->value() : Value{}, isConst);
    }
    case opExists:
      return wrapValue<bool>(q.find(i) != nullptr, isConst);
    case opSet: {
      if (!value) G::throwTypeException(attr);
      const Value v = argOf<Value>(*value);
      ops.set(i, v);
      return nullptr;
    }
    default:
      return wrapValue<Value>(ops.del(i), isConst);
  }
}

}  // namespace Stage::GenericIfRt
