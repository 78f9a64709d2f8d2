// Intrusive hash maps of counted entries: the engine HashMapGeneric and its typed facade
// HashMap<Entry, Key, Value>.
//
// Entry contract. An entry type E is its own map node:
//   - E derives from Vek::PtrInterface (an entry class, or a Vek::Entity) by single,
//     non-virtual inheritance, so that the PtrInterface part starts at E's address;
//   - `K fwkKey() const` gives the entry's key; K is the map's Key or a const reference
//     to it (an entity returns its name()). The key never changes while E is in a map;
//   - a public data member `Vek::Ptr<E> fwkHmNext_`, the link to the next entry of its
//     bucket chain, null at the end of a chain and while E is in no map;
//   - `E* fwkHmNext() const { return fwkHmNext_.ptr(); }`.
// E's destructor releases fwkHmNext_ like any other member.
//
// Map hash. The map hash of a key k is the bit reversal of its key hash `vekKeyHash(k)`,
// found by argument-dependent lookup: Vek provides it for String8 and Name (the string
// hash) and for unsigned integers; a key type of another namespace provides its own next
// to the type.
//
// Order. A map has 2^L buckets; an entry lives in the bucket numbered by the top L bits
// of its map hash. Each chain runs in ascending map hash, equal map hashes in ascending
// key order (Key's `<`), so the whole map iterates in ascending (map hash, key) order
// whatever its bucket count. Growing doubles the bucket count (or more, see maybeGrowG),
// which splits every chain without reordering it. A small bucket array keeps bucket b at
// slot b reversed in L bits, which is the low L bits of the key hash: a lookup finds its
// chain without reversing the hash. A large one (2^orderedLog2 buckets and more) keeps
// bucket b at slot b: walks and fills in map order then read and write it in order,
// where reversed slots would each lie on a cache line of their own, in a few cache sets.
//
// Long chains. The hash is fixed, so keys can be chosen to share a chain. A chain that
// grows beyond `longChain` entries is indexed: its entries are also kept in a balanced
// search tree of the map, in the same (map hash, key) order, so that lookups, insertions,
// deletions and the re-finding of iterators take logarithmic time in it. The chains stay
// as they are, and walks follow them. A bucket is indexed with all its entries or none.
// Keys inserted in map order (another map's walk) also make long chains while the map is
// small; growth splits those, and every chain it leaves at `longChain` entries or fewer
// leaves the index. Keys that share their map hash stay in one chain and indexed.
//
// References. The map holds exactly one counted reference to each entry: the bucket slot
// holds the first entry of a chain, the predecessor's link each other one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include <Vek/Exception.h>
#include <Vek/Ptr.h>
#include <Vek/PtrInterface.h>
#include <Vek/String.h>
#include <Vek/Types.h>
#include <Vek/detail/Mix.h>

namespace Vek {

// Key hashes of Vek's key types.
[[gnu::always_inline]] inline std::uint32_t vekKeyHash(const StringN& k) noexcept {
  return k.hash();
}

inline std::uint32_t vekKeyHash(std::uint32_t k) noexcept { return detail::intFinish(k); }

inline std::uint32_t vekKeyHash(std::uint64_t k) noexcept {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  return vekKeyHash(static_cast<std::uint32_t>(k ^ (k >> 32)));
}

// The map hash of a key: its key hash, bit-reversed.
template <class K>
std::uint32_t vekMapHash(const K& k) noexcept(noexcept(vekKeyHash(k))) {
  return bitReverse(vekKeyHash(k));
}

// The type-independent map: bucket array, member count, modification counter and the
// log2 of the bucket count. It sees entries as PtrInterface nodes and learns about their
// type from a VTable and from the byte offset of the link within the entry.
class VEK_EXPORT HashMapGeneric {
 public:
  using Node = PtrInterface;

  // The callbacks of one map type, in slot order. `key` points to a Key of the map.
  class VEK_EXPORT VTable {
   public:
    // The map hash of the entry's key.
    virtual std::uint32_t hash(const Node* entry) const = 0;
    // The key equals the entry's key.
    virtual bool keyEquals(const void* key, const Node* entry) const = 0;
    // True when key is null; otherwise the key is less than the entry's key.
    virtual bool keyLessThan(const void* key, const Node* entry) const = 0;
    // Makes next the entry's link as a counted assignment.
    virtual void setNext(Node* entry, Node* next) const = 0;

   protected:
    constexpr VTable() noexcept = default;
    ~VTable() = default;
  };

  // The longest chain that is not indexed.
  static constexpr std::uint32_t longChain = 8;
  // A node of the index (the engine's own).
  struct TreeNode;

  // A map of at least `buckets` buckets (rounded up to a power of two). One bucket
  // needs no allocation.
  explicit HashMapGeneric(std::uint32_t buckets = 1);
  // Frees the bucket array and the index; the owner drops the entries first
  // (emptyAllBucketsG).
  ~HashMapGeneric();
  HashMapGeneric(const HashMapGeneric&) = delete;
  HashMapGeneric& operator=(const HashMapGeneric&) = delete;

  // The least log2 of the bucket count whose array keeps its buckets in order.
  static constexpr std::uint32_t orderedLog2 = 14;

  // The slot of bucket b in an array of 2^log2 buckets: b reversed in log2 bits, or b
  // itself in a large array. Also the bucket of slot b.
  static std::uint32_t slotOfBucket(std::uint32_t bucket, std::uint32_t log2) noexcept {
    if (log2 >= orderedLog2) return bucket;
    return log2 ? bitReverse(bucket) >> (32 - log2) : 0;
  }

  std::uint32_t members() const noexcept { return members_; }
  std::uint32_t modifications() const noexcept { return modifications_; }
  std::uint32_t buckets() const noexcept { return std::uint32_t{1} << log2_; }
  std::uint32_t bucketCountLog2() const noexcept { return log2_; }

  // The bucket of a map hash: its top log2(bucket count) bits.
  std::uint32_t bucketOf(std::uint32_t mapHash) const noexcept {
    return static_cast<std::uint32_t>((std::uint64_t{mapHash} << log2_) >> 32);
  }
  Node* bucketHead(std::uint32_t bucket) const noexcept { return buckets_[slotOfBucket(bucket)]; }
  Node* chainOf(std::uint32_t mapHash) const noexcept { return buckets_[slotOf(mapHash)]; }
  // The chain of a key hash (the map hash's reversal).
  Node* chainOfKeyHash(std::uint32_t keyHash) const noexcept {
    return buckets_[slotOfKeyHash(keyHash)];
  }
  // The slot of the chain of a key hash.
  std::uint32_t slotOfKeyHash(std::uint32_t keyHash) const noexcept {
    if (log2_ < orderedLog2) return keyHash & (buckets() - 1);
    return bitReverse(keyHash) >> (32 - log2_);
  }

  // True when some chain is indexed.
  bool indexed() const noexcept { return tree_ != nullptr; }

  // Links entry into its chain (map hash `mapHash`, key `key`) without looking the key
  // up: before the first entry of greater map hash, or of equal map hash and a greater
  // key; an entry with an equal key stays in front. The map takes one reference. Raises
  // the member count and the modification counter, indexes the chain when it has grown
  // too long, then grows if the rule says so. Throws InternalException
  // "t->fwkHmNext() == 0" when the entry's link is set, and std::bad_alloc when an
  // indexed chain cannot take one more; the map is then unchanged.
  void newMemberG(const VTable& vt, std::ptrdiff_t linkOffset, std::uint32_t mapHash,
                  const void* key, Node* entry);

  // Unlinks entry (map hash `mapHash`, key `key`, found by identity among the entries of
  // that key) and clears its link. The map's reference goes to the caller with the
  // result: the entry, or null when it is not in the map.
  [[nodiscard]] Node* deleteMemberG(const VTable& vt, std::ptrdiff_t linkOffset,
                                    std::uint32_t mapHash, const void* key, Node* entry);

  // The first entry of the key (map hash `mapHash`) in map order, or null.
  Node* findG(const VTable& vt, std::ptrdiff_t linkOffset, std::uint32_t mapHash,
              const void* key) const;

  // The first entry whose (map hash, key) is not below (mapHash, key). Sets bucket to
  // the result's bucket, -1 when there is none.
  Node* lowerBoundG(const VTable& vt, std::ptrdiff_t linkOffset, std::uint32_t mapHash,
                    const void* key, std::int32_t& bucket) const;

  // The first entry after the place of (map hash of entry, key) in map order: of
  // greater map hash, or of equal map hash with a key that key is less than; with a
  // null key the first of map hash not below the entry's. With no entry: the first
  // entry of the map. The entry need not be in the map. Sets bucket to the result's
  // bucket, -1 when there is none.
  Node* findNextG(const VTable& vt, std::ptrdiff_t linkOffset, const Node* entry, const void* key,
                  std::int32_t& bucket) const noexcept;

  // The first entry of the first non-empty bucket after `bucket` (-1 starts at 0), which
  // it sets; null and -1 at the end.
  Node* findNextBucketG(std::int32_t& bucket) const noexcept;

  // Doubles the bucket count when the members exceed half the buckets. While the
  // insertions run in ascending map hash (a mirror filled from another map's walk), the
  // map grows ahead instead, to the bucket count that the rest of the run is foreseen to
  // need, in one step: at most aheadSlots slots per member. Failing to allocate leaves
  // the map as it was. Chains that growth leaves short leave the index.
  void maybeGrowG(const VTable& vt, std::ptrdiff_t linkOffset) noexcept;
  // The most bucket slots per member that growing ahead takes.
  static constexpr std::uint32_t aheadSlots = 32;

  // Drops every entry without telling anyone: the map's references go, chain by chain
  // and one entry at a time (an entry's link is cleared before it is released, so no
  // release recurses down a chain). Entries held elsewhere survive with a clear link.
  // The map is left with one bucket and no index; the modification counter rises by 1.
  void emptyAllBucketsG(const VTable& vt, std::ptrdiff_t linkOffset) noexcept;

 private:
  template <class, class, class>
  friend class HashMap;

  // The place of (mapHash, key) in the index, between two neighbouring nodes (either may
  // be null): `after` is the first node that (mapHash, key) goes before (of an equal key
  // too when inclusive), `before` the node in front of it. `bucketIndexed` tells whether
  // the bucket of mapHash is indexed.
  struct TreePlace {
    TreeNode* before;
    TreeNode* after;
    bool bucketIndexed;
  };
  TreePlace treePlace(const VTable& vt, std::uint32_t mapHash, const void* key,
                      bool inclusive) const;
  // Grows to 2^log2 buckets (more than now); false when the allocation failed (the map
  // is unchanged).
  bool growG(const VTable& vt, std::ptrdiff_t linkOffset, std::uint32_t log2) noexcept;
  // The bucket count (log2) to grow to ahead of a run of insertions in map order, as
  // maybeGrowG says; due: the members exceed half the buckets.
  std::uint32_t aheadLog2(bool due) const noexcept;
  // Takes the chains of longChain entries or fewer out of the index.
  void unindexShortChains(const VTable& vt) noexcept;
  std::uint32_t slotOfBucket(std::uint32_t bucket) const noexcept {
    return slotOfBucket(bucket, log2_);
  }
  std::uint32_t slotOf(std::uint32_t mapHash) const noexcept {
    return slotOfBucket(bucketOf(mapHash));
  }
  // The first entry at or after (mapHash, key) in map order, as treePlace orders.
  Node* placeG(const VTable& vt, std::ptrdiff_t linkOffset, std::uint32_t mapHash, const void* key,
               bool inclusive, std::int32_t& bucket) const;
  // Puts every entry of the bucket into the index; leaves it unindexed when memory is
  // short.
  void indexBucket(const VTable& vt, std::ptrdiff_t linkOffset, std::uint32_t bucket) noexcept;
  // Sets plainMask_ from the bucket count and the index.
  void plainMaskIs() noexcept {
    plainMask_ = !tree_ && log2_ < orderedLog2 ? buckets() - 1 : noPlainMask;
  }
  // The chain of a key hash for a lookup to walk; null with `walk` false when the lookup
  // must go to the engine (findG) instead, since a chain is indexed.
  [[gnu::always_inline]] Node* chainToWalk(std::uint32_t keyHash, bool& walk) const noexcept {
    walk = true;
    if (plainMask_ != noPlainMask) [[likely]]
      return buckets_[keyHash & plainMask_];
    walk = !tree_;
    return walk ? chainOfKeyHash(keyHash) : nullptr;
  }
  static constexpr std::uint32_t noPlainMask = ~std::uint32_t{0};

  Node** buckets_;
  std::uint32_t members_ = 0;
  std::uint32_t modifications_ = 0;
  std::uint32_t log2_ = 0;
  // The slot of a key hash is its low log2_ bits while the bucket array is small and no
  // chain is indexed: this mask (buckets - 1) then, else noPlainMask. Set by plainMaskIs
  // wherever the bucket count or the index changes.
  std::uint32_t plainMask_ = 0;
  // The insertions in ascending map hash up to the last one: how many, the map hash of
  // the first and of the last.
  std::uint32_t runCount_ = 0;
  std::uint32_t runFrom_ = 0;
  std::uint32_t runLast_ = 0;
  Node* inlineBucket_ = nullptr;  // the bucket array of a one-bucket map
  TreeNode* tree_ = nullptr;      // the index of long chains
};

// The callbacks of HashMap<Entry, Key, ...>: one constant object per map type.
template <class Entry, class Key>
class HashMapVTable final : public HashMapGeneric::VTable {
 public:
  using Node = HashMapGeneric::Node;

  static const HashMapVTable instance;

  constexpr HashMapVTable() noexcept = default;

  std::uint32_t hash(const Node* entry) const override { return vekMapHash(keyRef(entry)); }
  bool keyEquals(const void* key, const Node* entry) const override {
    return *static_cast<const Key*>(key) == keyRef(entry);
  }
  bool keyLessThan(const void* key, const Node* entry) const override {
    return !key || *static_cast<const Key*>(key) < keyRef(entry);
  }
  void setNext(Node* entry, Node* next) const override {
    static_cast<Entry*>(entry)->fwkHmNext_ = static_cast<Entry*>(next);
  }

 private:
  static decltype(auto) keyRef(const Node* entry) {
    return static_cast<const Entry*>(entry)->fwkKey();
  }
};

template <class Entry, class Key>
constinit const HashMapVTable<Entry, Key> HashMapVTable<Entry, Key>::instance{};

// A map of counted entries of type Entry under keys of type Key. Value names what the
// owner keeps in each entry (the entry type itself for a map of entities); the map does
// not look at it.
template <class Entry, class Key, class Value = Entry>
class HashMap {
  template <class E>
  class IteratorT;

 public:
  using EntryType = Entry;
  using KeyType = Key;
  using ValueType = Value;
  using VTable = HashMapVTable<Entry, Key>;
  using Iterator = IteratorT<Entry>;
  using IteratorConst = IteratorT<const Entry>;
  // The end of a range-for walk.
  struct End {};

  explicit HashMap(std::uint32_t buckets = 1) : g_(buckets) {}
  // Drops the entries as emptyAllBucketsG does.
  ~HashMap() {
    do {
      emptyAllBucketsG();
    } while (g_.members() != 0);  // entry destructors may have inserted again
  }
  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;

  std::uint32_t members() const noexcept { return g_.members(); }
  std::uint32_t modifications() const noexcept { return g_.modifications(); }
  std::uint32_t buckets() const noexcept { return g_.buckets(); }
  bool empty() const noexcept { return g_.members() == 0; }
  // True while some chain is indexed.
  bool indexed() const noexcept { return g_.indexed(); }

  static std::uint32_t mapHash(const Key& key) { return vekMapHash(key); }
  static std::uint32_t mapHash(const Entry& e) { return vekMapHash(e.fwkKey()); }
  // The bucket that holds the keys of this map hash under the present bucket count.
  std::uint32_t bucketOf(std::uint32_t mapHash) const noexcept { return g_.bucketOf(mapHash); }

  // The entry of the key, or null. Hashes the key once and compares keys along one
  // chain; once some chain is indexed, the engine looks the key up, in the index when
  // its chain is indexed. Takes no reference. Const access to a map gives const entries.
  // Inline: a change looks its key up.
  [[gnu::always_inline]] const Entry* operator[](const Key& key) const { return find(key); }
  [[gnu::always_inline]] Entry* operator[](const Key& key) { return find(key); }
  // The entry of a string key given as its bytes, exactly as map[Key(bytes)] finds it
  // (the bytes hash as the key does); makes no key unless a chain is indexed. The second
  // form also gives the bytes' hash, StringN::hash(bytes).
  template <class K = Key,
            class = std::enable_if_t<std::is_same_v<K, String8> || std::is_same_v<K, Name>>>
  const Entry* findBytes(std::string_view bytes) const {
    std::uint32_t hash;
    return findBytes(bytes, hash);
  }
  template <class K = Key,
            class = std::enable_if_t<std::is_same_v<K, String8> || std::is_same_v<K, Name>>>
  [[gnu::always_inline]] const Entry* findBytes(std::string_view bytes, std::uint32_t& hash) const {
    hash = StringN::hash(bytes);
    bool walk;
    Node* chain = g_.chainToWalk(hash, walk);
    if (!walk) return findIndexed(bytes, hash);
    for (Entry* e = entry(chain); e; e = e->fwkHmNext()) {
      if (e->fwkKey() == bytes) return e;
    }
    return nullptr;
  }

  // Inserts e under its key without looking the key up (a duplicate key goes behind the
  // entries already there). Throws InternalException "t->fwkHmNext() == 0" when e's link
  // is set and RangeException for a null e; the map is then unchanged.
  void newMember(const Ptr<Entry>& e) {
    // Checked here rather than in the class so that an owner may hold a map of a type
    // that it has only declared.
    static_assert(std::is_base_of_v<PtrInterface, Entry>, "a map entry is a counted object");
    static_assert(std::is_same_v<decltype(std::declval<Entry&>().fwkHmNext_), Ptr<Entry>>,
                  "a map entry links to its successor through Vek::Ptr<Entry> fwkHmNext_");
    if (!e) throw RangeException("null HashMap entry");
    // The entry, held by e, keeps its key.
    const Key& key = e->fwkKey();
    g_.newMemberG(VTable::instance, linkOffset(), mapHash(key), &key, node(e.ptr()));
  }

  // Removes the entry of the key and returns it with its link cleared; null when absent.
  Ptr<Entry> deleteMember(const Key& key) {
    if (g_.indexed()) {
      Entry* e = (*this)[key];
      return e ? unlink(mapHash(key), key, e) : nullptr;
    }
    Node** slot = &g_.buckets_[g_.slotOfKeyHash(vekKeyHash(key))];
    Entry* prev = nullptr;
    for (Entry* e = entry(*slot); e; prev = e, e = e->fwkHmNext()) {
      if (!(key == e->fwkKey())) continue;
      // The map's reference moves to the result without any count changing.
      Ptr<Entry> out;
      if (prev) {
        out = std::move(prev->fwkHmNext_);
        prev->fwkHmNext_ = std::move(out->fwkHmNext_);
      } else {
        out = Ptr<Entry>(e, adoptRef);
        *slot = out->fwkHmNext_.release();
      }
      --g_.members_;
      ++g_.modifications_;
      return out;
    }
    return nullptr;
  }
  // Removes e when it is in this map; null when it is not.
  Ptr<Entry> deleteMember(Entry* e) {
    if (!e) return nullptr;
    const Key key(e->fwkKey());
    return unlink(mapHash(key), key, e);
  }

  // Drops every entry without notification (entries held elsewhere survive).
  void emptyAllBucketsG() noexcept { g_.emptyAllBucketsG(VTable::instance, linkOffset()); }

  // Iterators on the first entry in map order.
  Iterator iterator() { return first<Entry>(); }
  IteratorConst iterator() const { return first<const Entry>(); }
  IteratorConst iteratorConst() const { return first<const Entry>(); }
  Iterator begin() { return iterator(); }
  IteratorConst begin() const { return iterator(); }
  End end() const noexcept { return {}; }

  // Iterators on the first entry whose (map hash, key) is not below the key's: the
  // key's own entry when present.
  Iterator lowerBound(const Key& key) { return lowerBoundT<Entry>(key); }
  IteratorConst lowerBound(const Key& key) const { return lowerBoundT<const Entry>(key); }

  // The byte offset of the link within an entry, handed to the engine.
  static std::ptrdiff_t linkOffset() noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    // Entries are polymorphic, so not standard-layout; single non-virtual inheritance
    // (required above) keeps the member at a fixed offset.
    return static_cast<std::ptrdiff_t>(offsetof(Entry, fwkHmNext_));
#pragma GCC diagnostic pop
  }

  HashMapGeneric& generic() noexcept { return g_; }
  const HashMapGeneric& generic() const noexcept { return g_; }

 private:
  using Node = HashMapGeneric::Node;

  static Entry* entry(const Node* n) noexcept { return static_cast<Entry*>(const_cast<Node*>(n)); }

  [[gnu::always_inline]] Entry* find(const Key& key) const {
    const std::uint32_t h = vekKeyHash(key);
    bool walk;
    Node* chain = g_.chainToWalk(h, walk);
    if (!walk) return entry(g_.findG(VTable::instance, linkOffset(), bitReverse(h), &key));
    for (Entry* e = entry(chain); e; e = e->fwkHmNext()) {
      if constexpr (std::is_base_of_v<StringN, Key>) {
        if (StringN::equal(key, e->fwkKey())) return e;
      } else if (key == e->fwkKey()) {
        return e;
      }
    }
    return nullptr;
  }

  // findBytes in an indexed map, given the bytes' hash (the key made from them compares
  // only).
  Entry* findIndexed(std::string_view bytes, std::uint32_t hash) const {
    const Key key(bytes);
    return entry(g_.findG(VTable::instance, linkOffset(), bitReverse(hash), &key));
  }

  static Node* node(Entry* e) noexcept { return e; }

  Ptr<Entry> unlink(std::uint32_t h, const Key& key, Entry* e) {
    return Ptr<Entry>(entry(g_.deleteMemberG(VTable::instance, linkOffset(), h, &key, node(e))),
                      adoptRef);
  }

  template <class E>
  IteratorT<E> first() const {
    std::int32_t b = -1;
    Entry* e = entry(g_.findNextBucketG(b));
    return IteratorT<E>(this, e, b);
  }

  template <class E>
  IteratorT<E> lowerBoundT(const Key& key) const {
    std::int32_t b = -1;
    Entry* e = entry(g_.lowerBoundG(VTable::instance, linkOffset(), mapHash(key), &key, b));
    return IteratorT<E>(this, e, b);
  }

  HashMapGeneric g_;
};

// Walks a map in map order. Holds a counted reference to its current entry and the
// map's modification counter as it was when the iterator was placed; when the counter
// has moved, the next step finds the place again from the current entry's map hash and
// a copy of its key, so it goes on correctly after deletions (of the current entry too),
// insertions and growth. Every entry present throughout a walk is visited once.
template <class Entry, class Key, class Value>
template <class E>
class HashMap<Entry, Key, Value>::IteratorT {
 public:
  IteratorT() noexcept = default;
  // An Iterator converts to an IteratorConst.
  template <class F, class = std::enable_if_t<std::is_const_v<E> && !std::is_const_v<F>>>
  IteratorT(const IteratorT<F>& o) noexcept
      : snapshot_(o.snapshot_), bucket_(o.bucket_), map_(o.map_), current_(o.current_) {}

  E* ptr() const noexcept { return current_.ptr(); }
  E* operator->() const noexcept { return current_.ptr(); }
  E& operator*() const noexcept { return *current_; }
  explicit operator bool() const noexcept { return static_cast<bool>(current_); }
  // The bucket of the current entry, -1 at the end.
  std::int32_t bucket() const noexcept { return bucket_; }
  // The map's modification counter when the iterator was last placed.
  std::uint32_t snapshot() const noexcept { return snapshot_; }

  // Inline: the step along an unchanged map, the common one, is short.
  [[gnu::always_inline]] IteratorT& operator++() {
    if (!current_) return *this;
    const HashMapGeneric& g = map_->g_;
    if (snapshot_ != g.modifications()) [[unlikely]] {
      refind();
      return *this;
    }
    Entry* n = current_->fwkHmNext();
    if (!n) n = entry(g.findNextBucketG(bucket_));
    current_ = n;
    return *this;
  }

  friend bool operator==(const IteratorT& it, End) noexcept { return !it.current_; }

 private:
  friend class HashMap;
  template <class F>
  friend class IteratorT;

  IteratorT(const HashMap* map, Entry* e, std::int32_t bucket) noexcept
      : snapshot_(map->g_.modifications()), bucket_(bucket), map_(map), current_(e) {}

  // The step after the map changed: the place found again from the current entry.
  [[gnu::noinline]] void refind() {
    const HashMapGeneric& g = map_->g_;
    const Key key(current_->fwkKey());
    current_ = entry(g.findNextG(VTable::instance, linkOffset(), current_.ptr(), &key, bucket_));
    snapshot_ = g.modifications();
  }

  std::uint32_t snapshot_ = 0;
  std::int32_t bucket_ = -1;
  const HashMap* map_ = nullptr;
  Ptr<E> current_;
};

}  // namespace Vek
