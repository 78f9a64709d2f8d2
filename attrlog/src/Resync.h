// The outbound resume of the stream adapters, written once: the whole-collection pass of
// a keyed collection (a resynchronisation walk between begin and end markers that stops
// and resumes at a bookmark, then the drain of the dirty keys), the pass of a log queue,
// and the deferred-output resume that walks a type's list of resumable attributes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include <Vek/Channel/FlowOut.h>
#include <Vek/StreamAdapter.h>

#include "AttrLogRuntime.h"

namespace Stage::AttrLog {

inline constexpr std::uint8_t referencePending = Vek::NboAttrLog::FlowOut::referencePendingBit;
inline constexpr std::uint8_t skipResync = Vek::NboAttrLog::FlowOut::skipResyncBit;

inline bool pendingReference(const Vek::NboAttrLog::FlowOut& f) noexcept {
  return (f.vekDataBits() & referencePending) != 0;
}

// The gates of every whole-collection pass: empty to go on, else the pass's result.
std::optional<bool> passGate(Sa& sa, Vek::AttributeId id, const Vek::VekAttr* attr);

// Saves a collection position as the flow's bookmark, owned by the collection `id`
// whatever attribute the flow stands at.
template <class K>
void bookmarkIs(Vek::NboAttrLog::FlowOut& f, Vek::AttributeId id, const K& key) {
  const Vek::AttributeId at = f.attrId();
  f.attrIdIs(id);
  f.vekFlowOutBookmarkEnq(key);
  f.attrIdIs(at);
}

// The position saved by the collection `id`, taken back; empty when none is saved. A
// bookmark of another collection is stale (its walk was cut short) and dropped: that
// collection's next walk starts over with a begin marker.
template <class K>
std::optional<K> bookmarkDeq(Vek::NboAttrLog::FlowOut& f, Vek::AttributeId id) {
  if (!f.hasBookmark()) return std::nullopt;
  if (f.bookmarkAttrId() != id) {
    f.bookmarkIs(nullptr);
    return std::nullopt;
  }
  return f.template vekFlowOutBookmarkDeq<K>();
}

// The block of a string key (its size and first bytes), fetched ahead of its use; keys
// held inline need nothing.
template <class K>
void prefetchKey(const K& k) noexcept {
  if constexpr (std::is_base_of_v<Vek::StringN, K>) {
    // The size lies just before the bytes, on their line or on the one before; data() of
    // an empty key is a constant, and fetching it is harmless.
    const auto bytes = reinterpret_cast<std::uintptr_t>(k.data());
    __builtin_prefetch(reinterpret_cast<const void*>(bytes - sizeof(std::size_t)));
    __builtin_prefetch(k.data());
  }
}

// Fetches a map's walk ahead into the cache, in two stages that follow the walk at
// falling distances: the entries that the bucket slots hold, then the entries' keys and
// chain links (the slots lie in walk order, which the processor fetches by itself). Each
// stage fetches in bursts: a fetch waits for its address translation, so fetches issued
// together wait once. Every read goes through
// the map as it is now: a change behind the walk only makes a fetch useless.
template <class Map>
class WalkPrefetch {
 public:
  explicit WalkPrefetch(const Map& m) noexcept : g_(m.generic()), on_(g_.buckets() >= minBuckets) {}

  // The walk stands at `bucket`.
  void ahead(std::int32_t bucket) noexcept {
    if (!on_ || bucket < 0) return;
    const std::uint32_t b = static_cast<std::uint32_t>(bucket);
    // A walk may start anywhere (at a bookmark) and skips empty buckets.
    if (entries_ < b + entryDistance) {
      entries_ = std::max(entries_, b);
      for (const std::uint32_t to = std::min(g_.buckets(), b + 2 * entryDistance); entries_ < to;
           ++entries_) {
        if (const auto* e = static_cast<const Entry*>(g_.bucketHead(entries_))) prefetchEntry(e);
      }
    }
    if (keys_ < b + keyDistance) {
      keys_ = std::max(keys_, b);
      for (const std::uint32_t to = std::min(g_.buckets(), b + 2 * keyDistance); keys_ < to;
           ++keys_) {
        if (const auto* e = static_cast<const Entry*>(g_.bucketHead(keys_))) {
          prefetchKey(e->fwkKey());
          if (const Entry* next = e->fwkHmNext()) prefetchEntry(next);
        }
      }
    }
  }

 private:
  using Entry = typename Map::EntryType;
  // An entry may straddle two cache lines: both come.
  static void prefetchEntry(const Entry* e) noexcept {
    __builtin_prefetch(e);
    __builtin_prefetch(reinterpret_cast<const char*>(e) + sizeof(Entry) - 1);
  }
  // A smaller map fits the cache, and keeps its slots in another order.
  static constexpr std::uint32_t minBuckets = 1u << Vek::HashMapGeneric::orderedLog2;
  // In buckets, about twice the entries.
  static constexpr std::uint32_t entryDistance = 32;
  static constexpr std::uint32_t keyDistance = 8;

  const Vek::HashMapGeneric& g_;
  const bool on_;
  std::uint32_t entries_ = 0;
  std::uint32_t keys_ = 0;
};

// What a keyed collection's pass does with entries and with its flow's state.
//   handOver(entry)   an entry of the collection to the single-entry serializer;
//   handDeleted(key)  a deletion of key to it;
//   dirty(flow)       the collection's dirty-key map on the flow;
//   synced(flow), syncedIs(flow)  the collection's HasSynced bit.
template <class HandOver, class HandDeleted, class Dirty, class Synced, class SyncedIs>
struct CollectionOps {
  HandOver handOver;
  HandDeleted handDeleted;
  Dirty dirty;
  Synced synced;
  SyncedIs syncedIs;
};
template <class... T>
CollectionOps(T...) -> CollectionOps<T...>;

// The whole-collection pass of a value, reference or owned collection `coll` (null when
// the adapter has no entity). True: nothing more is owed for it now.
//
// The single-entry serializer clears a key's dirty mark when it wrote the key; a key it
// left owed (the output could take nothing) keeps its mark, so a walk or drain never
// drops a change that did not go out.
template <class F, class Map, class Ops>
bool collectionPass(Sa& sa, Vek::AttributeId id, const Vek::VekAttr* attr, const Map* coll,
                    Ops ops) {
  if (std::optional<bool> r = passGate(sa, id, attr)) return *r;
  if (!coll) return true;
  using Key = typename Map::KeyType;
  const Vek::Ptr<F> f = typedFlow<F>(sa);
  if (!f) {
    // Instantiation without a flow: every entry, no markers, no stop.
    for (auto it = coll->iterator(); it.ptr(); ++it) ops.handOver(*it);
    return true;
  }

  const bool walk = !(f->vekDataBits() & skipResync) && !ops.synced(*f);
  if (!walk) {
    // Synced, or told to skip the walk: a bookmark of the collection is stale.
    if (f->hasBookmark() && f->bookmarkAttrId() == id) f->bookmarkIs(nullptr);
  } else {
    const std::optional<Key> from = bookmarkDeq<Key>(*f, id);
    if (!from) sa.sendTransactionMarker(id, Vek::StreamAdapter::begin, 0);
    WalkPrefetch<Map> prefetch(*coll);
    for (auto it = from ? coll->lowerBound(*from) : coll->iterator(); it.ptr();) {
      prefetch.ahead(it.bucket());
      ops.handOver(*it);  // the iterator holds the entry: its key stays readable
      const bool pending = pendingReference(*f);
      if (!pending && sa.continueFlowOut()) {
        ++it;
        continue;
      }
      if (pending) {
        bookmarkIs(*f, id, Key(it->fwkKey()));
        return false;
      }
      ++it;
      if (it.ptr()) {
        bookmarkIs(*f, id, Key(it->fwkKey()));
        return false;
      }
      sa.sendTransactionMarker(id, Vek::StreamAdapter::end, 0);
      ops.syncedIs(*f);
      return ops.dirty(*f).empty();
    }
  }

  // Close: only the pass the flow stands at ends the transaction and drains.
  if (f->attrId() != id) return true;
  if (!ops.synced(*f)) {
    sa.sendTransactionMarker(id, Vek::StreamAdapter::end, 0);
    ops.syncedIs(*f);
  }
  // A key whose reference waits for its target's id keeps its mark; the keys after it
  // go on.
  const auto& dirty = ops.dirty(*f);
  bool waiting = false;
  auto result = [&](bool done) {
    if (waiting) f->vekDataBitsIs(f->vekDataBits() | referencePending);
    return done && !waiting;
  };
  for (auto it = dirty.iterator(); it.ptr(); ++it) {
    if (!sa.continueFlowOut()) return result(false);
    const Key key(it->fwkKey());
    f->vekDataBitsIs(f->vekDataBits() & ~referencePending);
    if (const auto* entry = (*coll)[key]) {
      ops.handOver(*entry);
    } else {
      ops.handDeleted(key);
    }
    waiting = waiting || pendingReference(*f);
  }
  return result(dirty.empty());
}

// The place of a saved index in a log queue: the entry to go on with, null when nothing
// is left to walk. The queue runs in ascending index from its head and wraps at most once.
template <class Queue>
auto* queuePlace(const Queue& q, unsigned b) {
  using Entry = std::remove_pointer_t<decltype(q.head())>;
  Entry* head = q.head();
  if (!head) return head;
  const unsigned h = head->index();
  const unsigned t = q.tail()->index();
  if (b == h) return head;
  if (b == t) return q.tail();
  if (h <= t) {
    if (b > t) return static_cast<Entry*>(nullptr);
    if (b < h) return head;
  } else if (t < b && b < h) {
    return static_cast<Entry*>(nullptr);
  }
  const unsigned rank = b - h;
  for (Entry* e = head; e; e = e->next.ptr()) {
    if (e->index() - h >= rank) return e;
  }
  return static_cast<Entry*>(nullptr);
}

// The pass of a log queue: the whole queue between a begin and an end marker, resumed at
// a saved index. handOver(entry) gives an entry to the single-entry serializer. A change
// behind a paused pass (see queueChangeOwed) keeps the queue owed for one more pass.
template <class F, class Queue, class HandOver>
bool queuePass(Sa& sa, Vek::AttributeId id, const Vek::VekAttr* attr, const Queue* q,
               HandOver handOver) {
  if (std::optional<bool> r = passGate(sa, id, attr)) return *r;
  if (!q) return true;
  using Entry = std::remove_pointer_t<decltype(q->head())>;
  const Vek::Ptr<F> f = typedFlow<F>(sa);
  Vek::Ptr<Entry> e;
  if (!f) {
    e = Vek::Ptr<Entry>(q->head());
  } else if (const std::optional<unsigned> from = bookmarkDeq<unsigned>(*f, id)) {
    e = Vek::Ptr<Entry>(queuePlace(*q, *from));
  } else {
    sa.sendTransactionMarker(id, Vek::StreamAdapter::begin, 0);
    f->vekDataBitsIs(f->vekDataBits() & ~Vek::NboAttrLog::FlowOut::walkAgainBit);
    e = Vek::Ptr<Entry>(q->head());
  }
  // The next entry, placed again after a change of the queue.
  auto next = [&](std::uint32_t snapshot) {
    return Vek::Ptr<Entry>(snapshot == q->modifications() ? e->next.ptr()
                                                          : q->findAfter(e->index()));
  };
  while (e) {
    const std::uint32_t snapshot = q->modifications();
    handOver(*e);
    if (!f || (sa.continueFlowOut() && !pendingReference(*f))) {
      e = next(snapshot);
      continue;
    }
    if (!pendingReference(*f)) {
      e = next(snapshot);
      if (!e) {
        sa.sendTransactionMarker(id, Vek::StreamAdapter::end, 0);
        return true;
      }
    }
    bookmarkIs(*f, id, e->index());
    return false;
  }
  if (f && f->attrId() == id) sa.sendTransactionMarker(id, Vek::StreamAdapter::end, 0);
  return true;
}

// One resumable attribute of a type, in resume order.
enum class StepKind : std::uint8_t { scalar, collection, text, queue };

template <class A>
struct ResumeStep {
  Vek::AttributeId id;
  StepKind kind;
  std::uint32_t bit;  // the attribute's bit in the dirty word (unused by collections)
  void (A::*hook)();  // scalar: the outbound hook
  bool (A::*pass)();  // collection, text, queue: the pass or chunked writer
};

// handleAttrFlowOut of every type: sends what is owed from `from` on, in the order of
// `steps` (isNondestructing first), and returns the id to go on from, 0 when done.
template <class A, class F>
Vek::AttributeId flowOutResume(A& sa, Vek::AttributeId from, std::span<const ResumeStep<A>> steps) {
  const Vek::Ptr<F> f = typedFlow<F>(sa);
  Sa::HandlingScheduledFlowOutAnchor resuming(&sa, static_cast<bool>(f));
  if (f) {
    f->vekDataBitsIs(f->vekDataBits() & ~referencePending);
    for (Vek::AttributeId a : f->pendingAborts()) {
      sa.sendTransactionMarker(a, Vek::StreamAdapter::abort, 0);
      f->pendingAbortDel(a);
    }
  }
  std::size_t i = 0;
  if (from <= 5) {
    if (Vek::AttributeId r = sa.Sa::handleAttrFlowOut(from)) return r;
    if (!sa.continueFlowOut()) return 6;
  } else {
    while (i < steps.size() && steps[i].id != from) ++i;
    if (i == steps.size()) return 0;
  }
  // What is owed lives in the flow: without one nothing is.
  if (!f) return 0;

  // The first step whose reference waits for its target's id: the steps after it go on,
  // unless a walk stopped at that reference (its bookmark is the flow's only one), and
  // the call returns it, so that the next call tries it again.
  Vek::AttributeId retry = 0;
  auto next = [&](Vek::AttributeId id) {
    if (!retry) return id;
    f->vekDataBitsIs(f->vekDataBits() | referencePending);
    return retry;
  };
  for (; i < steps.size(); ++i) {
    const ResumeStep<A>& s = steps[i];
    auto& word = f->vekDirtyBitSet0();
    f->attrIdIs(s.id);
    bool done = true;
    switch (s.kind) {
      case StepKind::scalar:
        if (word.bit(s.bit)) (sa.*s.hook)();
        break;
      case StepKind::collection:
        done = (sa.*s.pass)();
        break;
      case StepKind::text:
        // A saved cursor of another text leaves this one alone.
        if ((f->valueIter() && f->valueIterAttrId() == s.id) || word.bit(s.bit))
          done = (sa.*s.pass)();
        f->vekDirtyBitSet0().bitIs(s.bit, !done);
        break;
      case StepKind::queue:
        if (word.bit(s.bit)) {
          done = (sa.*s.pass)();
          const bool again = (f->vekDataBits() & Vek::NboAttrLog::FlowOut::walkAgainBit) != 0;
          f->vekDirtyBitSet0().bitIs(s.bit, !done || again);
        }
        break;
    }
    const bool last = i + 1 == steps.size();
    if (pendingReference(*f)) {
      if (f->hasBookmark()) return next(s.id);
      if (!retry) retry = s.id;
      f->vekDataBitsIs(f->vekDataBits() & ~referencePending);
    }
    if (s.kind == StepKind::scalar) {
      if (last) return next(0);
      if (!sa.continueFlowOut()) return next(steps[i + 1].id);
      continue;
    }
    if (last) return next(done ? 0 : s.id);
    if (sa.continueFlowOut()) continue;
    if (!done) return next(s.id);
    return next(f->hasDirtyAttributes() ? steps[i + 1].id : 0);
  }
  return next(0);
}

}  // namespace Stage::AttrLog
