// The mechanisms behind the generated collection members of entities: entry classes and
// the set, create, delete and delete-all operations of value-keyed, owned and reference
// collections. The owner names each member and passes its own raw creator and
// notification as callables.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include <Vek/Entity.h>
#include <Vek/HashMap.h>
#include <Vek/LinkQueue.h>
#include <Vek/Ptr.h>
#include <Vek/Text.h>

namespace Vek {

namespace detail {
struct EntryAccess;
}  // namespace detail

// Entry of a value-keyed collection: the key, the value and the hash link, in this order.
// Self is the owner's nested entry class, which derives from this template.
template <class Self, class Key, class Value>
class ValueEntry : public PtrInterface {
 public:
  ValueEntry(Key key, Value value) : key_(std::move(key)), value_(value) {}

  const Key& fwkKey() const noexcept { return key_; }
  const Key& key() const noexcept { return key_; }
  Value value() const noexcept { return value_; }
  Self* fwkHmNext() const noexcept { return fwkHmNext_.ptr(); }

 private:
  // The value changes only through the owner's mutators, which notify.
  friend struct detail::EntryAccess;
  void valueIs(Value v) noexcept { value_ = v; }

  Key key_;
  Value value_;

 public:
  Ptr<Self> fwkHmNext_;
};

// Entry of a reference collection: a counted reference to its target and the hash link.
// The key is read from the target by Self::fwkKey().
template <class Self, class Target>
class RefEntry : public PtrInterface {
 public:
  explicit RefEntry(const Ptr<Target>& target) : target_(target) {}
  // Releases the link first, then the target.
  ~RefEntry() override { fwkHmNext_ = nullptr; }

  const Ptr<Target>& target() const noexcept { return target_; }
  Self* fwkHmNext() const noexcept { return fwkHmNext_.ptr(); }

 private:
  friend struct detail::EntryAccess;
  void targetIs(const Ptr<Target>& t) noexcept { target_ = t; }

  Ptr<Target> target_;

 public:
  Ptr<Self> fwkHmNext_;
};

// Entry of a queue: its index, its value and the link to the following entry, in this
// order. Self is the owner's nested entry class, which derives from this template.
template <class Self, class Index, class Value>
class QueueEntry : public PtrInterface {
 public:
  QueueEntry(Index index, const Value& value) : index_(index), value_(value) {}
  QueueEntry(Index index, Value&& value) : index_(index), value_(std::move(value)) {}

  static void* operator new(std::size_t size) { return detail::entryAlloc(size); }
  static void operator delete(void* p, std::size_t size) noexcept { detail::entryFree(p, size); }

  Index index() const noexcept { return index_; }
  const Value& value() const noexcept { return value_; }

 private:
  friend struct detail::EntryAccess;
  void vek_indexIs(Index index) noexcept { index_ = index; }
  void valueIs(const Value& v) { value_ = v; }
  void valueIs(Value&& v) { value_ = std::move(v); }
  // The value, for the queue's owner to move out of an entry that only it holds.
  Value& vekValue() noexcept { return value_; }

  Index index_;
  Value value_;

 public:
  Ptr<Self> next;
};

namespace detail {

// The one way to the setters of collection entries, for the owners' mutators and the
// attribute-log flow state; everything else reads entries only.
struct EntryAccess {
  template <class E, class V>
  static void valueIs(E& e, V&& v) {
    e.valueIs(std::forward<V>(v));
  }
  template <class E, class T>
  static void targetIs(E& e, const Ptr<T>& t) noexcept {
    e.targetIs(t);
  }
  template <class E>
  static auto& value(E& e) noexcept {
    return e.vekValue();
  }
};

// Deletes every entry of a map one at a time in map order through del(iterator), which
// removes the iterator's current entry; the iterator finds its place again after each.
template <class Map, class Del>
void deleteAll(Map& map, Del&& del) {
  for (auto it = map.iterator(); it; ++it) del(it);
}

// -- value-keyed collections -------------------------------------------------------------

// The entry that the owner's last change of a value-keyed collection set or created, for
// the reactors told of that change (the attribute-log adapters) to find again without a
// lookup. It stands while the map's modification counter does (no insertion or removal
// since); a removal of the entry clears it, so it never names an entry that went.
//
// A lookup made just before a change (of a key received as bytes) is left primed for that
// change: the entry found, or, for a string key without an entry, the key itself, known
// absent while the counter stands.
template <class Map>
class ValueHint {
 public:
  using Entry = typename Map::EntryType;
  using Key = typename Map::KeyType;

  void is(const Map& map, const Entry* e) noexcept {
    e_ = e;
    at_ = map.modifications();
  }
  void left(const Entry* e) noexcept {
    if (e != e_) return;
    e_ = nullptr;
    primed_ = false;
  }
  // The key of the bytes, found in the map, for the next valueIs, which takes what the
  // lookup found without a lookup of its own when it is given that key and the map has not
  // changed since: the key's entry, whose own key is returned, or else the key's absence
  // (the key returned is then new, made with the hash that the lookup computed).
  template <class K = Key, class = std::enable_if_t<std::is_same_v<K, String8>>>
  [[gnu::always_inline]] K primedKey(const Map& map, std::string_view bytes) {
    std::uint32_t hash;
    const Entry* e = map.findBytes(bytes, hash);
    primed_ = true;
    is(map, e);
    if (e) return e->fwkKey();
    absent_ = K::withHash(bytes, hash);
    return absent_;
  }
  // primedKey that also gives the entry it found (null when none).
  template <class K = Key, class = std::enable_if_t<std::is_same_v<K, String8>>>
  [[gnu::always_inline]] K primedKey(const Map& map, std::string_view bytes, const Entry*& found) {
    K key = primedKey(map, bytes);
    found = e_;
    return key;
  }
  // The entry left by primedKey, when it is the key's, else null; sets absent when
  // primedKey left the key's absence. Clears what was left either way.
  [[gnu::always_inline]] Entry* takePrimed(const Map& map, const Key& key, bool& absent) {
    if (!primed_) return nullptr;
    primed_ = false;
    if (e_) {
      if (at_ != map.modifications() || !same(e_->fwkKey(), key)) return nullptr;
      // The entry is the map's own: the map is not const to valueIs.
      return const_cast<Entry*>(e_);
    }
    if constexpr (keepsAbsent) {
      absent = at_ == map.modifications() && same(absent_, key);
      absent_ = Key();
    }
    return nullptr;
  }
  // The key's entry, exactly as map[key] finds it. Inline: the hint is the common case.
  [[gnu::always_inline]] const Entry* find(const Map& map, const typename Map::KeyType& key) const {
    if (e_ && at_ == map.modifications() && same(e_->fwkKey(), key)) return e_;
    return lookup(map, key);
  }
  // The key's entry when the hint holds it, else null (the key may still have one). Without
  // a call: a string key longer than StringN::shortEqual is not compared.
  [[gnu::always_inline]] const Entry* hinted(const Map& map,
                                             const typename Map::KeyType& key) const {
    return e_ && at_ == map.modifications() && same<true>(e_->fwkKey(), key) ? e_ : nullptr;
  }

 private:
  // Equal keys; with shortOnly, a string key longer than StringN::shortEqual is unequal.
  template <bool shortOnly = false, class K>
  [[gnu::always_inline]] static bool same(const K& a, const K& b) {
    if constexpr (!std::is_base_of_v<StringN, K>) {
      return a == b;
    } else if constexpr (shortOnly) {
      return StringN::equalShort(a, b);
    } else {
      return StringN::equal(a, b);
    }
  }

  // map[key], out of line: the hint is the common case.
  [[gnu::noinline]] static const Entry* lookup(const Map& map, const Key& key) { return map[key]; }

  static constexpr bool keepsAbsent = std::is_same_v<Key, String8>;
  struct NoKey {};

  const Entry* e_ = nullptr;
  std::uint32_t at_ = 0;
  bool primed_ = false;
  // The key that primedKey left as absent (with e_ null), else empty.
  [[no_unique_address]] std::conditional_t<keepsAbsent, Key, NoKey> absent_;
};

// Makes an entry and inserts it without looking the key up.
template <class Map>
Ptr<typename Map::EntryType> newValue(Map& map, typename Map::KeyType key,
                                      typename Map::ValueType value) {
  auto e = make<typename Map::EntryType>(std::move(key), value);
  map.newMember(e);
  return e;
}

// Sets the key's value, creating its entry through create(), which returns it; on a
// change tells notify() when the owner has reactors (its notification would find none
// otherwise). The key's entry is left in hint. Inline: the owner's setter is this, and a
// pass that notify() runs inline is compiled with the setter's options.
template <class Map, class List, class Create, class Notify>
[[gnu::always_inline]] inline void valueIs(Map& map, ValueHint<Map>& hint,
                                           const typename Map::KeyType& key,
                                           typename Map::ValueType value, const List& reactors,
                                           Create&& create, Notify&& notify) {
  bool absent = false;
  auto* e = hint.takePrimed(map, key, absent);
  if (!e && !absent) e = map[key];
  if (e) {
    hint.is(map, e);
    if (e->value() == value) return;
    EntryAccess::valueIs(*e, value);
  } else {
    hint.is(map, create().ptr());
  }
  if (reactors.count() != 0) notify();
}

// valueIs for an owner that keeps no hint.
template <class Map, class List, class Create, class Notify>
void valueIs(Map& map, const typename Map::KeyType& key, typename Map::ValueType value,
             const List& reactors, Create&& create, Notify&& notify) {
  ValueHint<Map> unkept;
  valueIs(map, unkept, key, value, reactors, create, notify);
}

// Removes the entry and returns its value, or the value type's default when there is no
// entry; notify() is told the removal while the entry is still held.
template <class Map, class Notify>
typename Map::ValueType valueDel(Map& map, typename Map::EntryType* e, Notify&& notify) {
  if (!e) return typename Map::ValueType();
  Ptr<typename Map::EntryType> hold = map.deleteMember(e);
  notify();
  return hold->value();
}

// valueDel that takes the entry out of hint.
template <class Map, class Notify>
typename Map::ValueType valueDel(Map& map, ValueHint<Map>& hint, typename Map::EntryType* e,
                                 Notify&& notify) {
  hint.left(e);
  return valueDel(map, e, notify);
}

// -- owned collections -------------------------------------------------------------------

// Refuses to find a child of the name whose constructor argument differs from the given.
template <class T>
void checkConstructorArg(const Name& name, const char* attr, const T& given, const T& current) {
  if (given == current) return;
  throwNameInUseException(std::string("Reinstantiating the entity with name ") +
                          valueToStrep(name).string() + " where constructor parameter attribute _" +
                          attr + " has a different value of " + valueToStrep(given).string() +
                          " than the current value of " + valueToStrep(current).string() +
                          " not allowed");
}

// The child of the name, after check(child) accepted it; else a new child from create(),
// told through notify().
template <class Map, class Check, class Create, class Notify>
ValidPtr<typename Map::EntryType> ownedIs(Map& map, const typename Map::KeyType& name,
                                          Check&& check, Create&& create, Notify&& notify) {
  if (auto* child = map[name]) {
    check(*child);
    return Ptr<typename Map::EntryType>(child);
  }
  Ptr<typename Map::EntryType> child = create();
  notify();
  return child;
}

// Inserts a new child: its parent attribute id before, its parent after the insertion.
template <class Map>
Ptr<typename Map::EntryType> newOwned(Map& map, Entity* owner, AttributeId id,
                                      Ptr<typename Map::EntryType> child) {
  child->parentAttrIdIs(id);
  map.newMember(child);
  child->parentIs(owner);
  return child;
}

// Removes a child, clears its parent (its parent attribute id stays) and tells notify();
// null when there is no child.
template <class Map, class Notify>
Ptr<typename Map::EntryType> ownedDel(Map& map, typename Map::EntryType* child, Notify&& notify) {
  if (!child) return nullptr;
  Ptr<typename Map::EntryType> hold = map.deleteMember(child);
  hold->parentIs(nullptr);
  notify();
  return hold;
}

// -- reference collections ---------------------------------------------------------------

// Files target under its key: a new entry through create(), or a new target for the
// entry already there; notify() unless the target was filed already.
template <class Map, class Create, class Notify>
void refIs(Map& map, const Ptr<typename Map::ValueType>& target, const typename Map::KeyType& key,
           Create&& create, Notify&& notify) {
  if (auto* e = map[key]) {
    if (e->target() == target) return;
    EntryAccess::targetIs(*e, target);
  } else {
    create();
  }
  notify();
}

// Makes an entry for target and inserts it without looking the key up.
template <class Map>
Ptr<typename Map::EntryType> newRef(Map& map, const Ptr<typename Map::ValueType>& target) {
  auto e = make<typename Map::EntryType>(target);
  map.newMember(e);
  return e;
}

// Removes an entry, tells notify() while the entry still holds its target, and returns
// the target; null when there is no entry.
template <class Map, class Notify>
Ptr<typename Map::ValueType> refDel(Map& map, typename Map::EntryType* e, Notify&& notify) {
  if (!e) return nullptr;
  Ptr<typename Map::EntryType> hold = map.deleteMember(e);
  notify();
  return hold->target();
}

// -- queues ------------------------------------------------------------------------------

// Appends at the first free index and tells notify(index) when the owner has reactors;
// an insertion that throws tells nothing.
template <class Queue, class List, class Notify>
void queueEnq(Queue& q, const typename Queue::ValueType& v, const List& reactors, Notify&& notify) {
  const typename Queue::IndexType index = q.append(v);
  if (reactors.count() != 0) notify(index);
}

// Sets or creates the entry at index; tells notify() unless an equal value stands at an
// index below the count. create() makes the entry through q.newMember(index, v); at the
// first free index (an append, the common case) q makes it without a returned reference,
// moving v in when it is given as an rvalue.
template <class Queue, class V, class Create, class Notify>
void queueIs(Queue& q, typename Queue::IndexType index, V&& v, Create&& create, Notify&& notify) {
  if (auto* e = q.find(index)) {
    if (q.count() > index && e->value() == v) return;
    Ptr<typename Queue::EntryType> hold(e);
    EntryAccess::valueIs(*hold, std::forward<V>(v));
  } else if (index == q.firstFreeIndex()) {
    q.appendAt(index, std::forward<V>(v));
  } else {
    create();
  }
  notify();
}

// The value of an entry that left its queue. An entry that someone else still holds
// keeps its value, which is copied. Otherwise the value is moved out and the entry goes;
// an entry of a final type directly, as its last reference would take it.
template <class E>
auto queueValueTaken(Ptr<E>&& e) {
  using Value = std::decay_t<decltype(e->value())>;
  if (e->references() != 1) return Value(e->value());
  if constexpr (std::is_final_v<E>) {
    E* p = e.release();
    Value v(std::move(EntryAccess::value(*p)));
    delete p;
    return v;
  } else {
    return Value(std::move(EntryAccess::value(*e)));
  }
}

// Tells notify(index) of a removal while its entry is held, when the owner has
// reactors, and returns the removed value; the value type's default when nothing was
// removed.
template <class Queue, class List, class Notify>
typename Queue::ValueType queueRemoved(typename Queue::Removal removal, const List& reactors,
                                       Notify&& notify) {
  if (!removal) return typename Queue::ValueType();
  if (reactors.count() != 0) notify(removal.index);
  return queueValueTaken(std::move(removal.entry));
}

// queueRemoved for a caller that wants no value: the removed entry goes (unless someone
// else holds it) once notify(index) returned.
template <class Queue, class List, class Notify>
void queueDropped(typename Queue::Removal removal, const List& reactors, Notify&& notify) {
  if (removal && reactors.count() != 0) notify(removal.index);
}

}  // namespace detail
}  // namespace Vek
