// Iterator objects of the generic wrappers: one over a keyed collection (a Vek::HashMap)
// and one over a queue (a Vek::LinkQueue). Both hold a counted reference to the entry
// they stand on and a snapshot of the collection's modification counter; after a change
// the next step finds the place again from the current entry's key or index.
//
// The map iterator is the map's own IteratorConst, which re-finds through
// HashMapGeneric::findNextG. The queue iterator below re-finds by the queue's wrapped
// index order: from head to tail, the indices ascending and wrapping at most once.
#pragma once

#include <cstdint>

#include <Vek/HashMap.h>
#include <Vek/LinkQueue.h>
#include <Vek/Ptr.h>

namespace Stage::GenericIfRt {

// A read iterator over a LinkQueue.
template <class Queue>
class QueueIteratorConst {
 public:
  using Entry = const typename Queue::EntryType;
  using Index = typename Queue::IndexType;

  QueueIteratorConst() noexcept = default;
  // On the queue's head (the end for an empty queue).
  explicit QueueIteratorConst(const Queue* q) noexcept
      : queue_(q), current_(q->head()), snapshot_(q->modifications()) {}
  // On the entry of the index; an end iterator when there is none.
  static QueueIteratorConst at(const Queue* q, Index index) noexcept {
    QueueIteratorConst it;
    it.queue_ = q;
    it.snapshot_ = q->modifications();
    it.current_ = q->find(index);
    return it;
  }

  const Entry* ptr() const noexcept { return current_.ptr(); }
  explicit operator bool() const noexcept { return static_cast<bool>(current_); }
  std::uint32_t snapshot() const noexcept { return snapshot_; }

  // One step; nothing at the end.
  void step() {
    if (!current_ || !queue_) return;
    if (snapshot_ == queue_->modifications()) {
      current_ = current_->next.ptr();
      return;
    }
    current_ = after(*queue_, current_->index());
    snapshot_ = queue_->modifications();
  }

  // The entry that follows index i in queue order, for a queue that may have changed
  // since i was current: head index H and tail index T; when H > T the indices have
  // wrapped past the highest index to 0.
  static Entry* after(const Queue& q, Index i) noexcept {
    Entry* head = q.head();
    if (!head) return nullptr;
    Entry* tail = q.tail();
    const Index h = head->index();
    const Index t = tail->index();
    if (i == h) return head->next.ptr();
    if (i == t) return nullptr;
    Entry* found = nullptr;
    if (h <= t) {
      if (i > t) return nullptr;
      if (i < h) return head;
      found = firstAtLeast(head, i);
    } else {
      if (i > t && i < h) return nullptr;
      if (i > h) {
        // From the head: the first index at least i, or the first after the wrap.
        Index prev = h;
        for (Entry* e = head; e; e = e->next.ptr()) {
          if (e->index() < prev || e->index() >= i) {
            found = e;
            break;
          }
          prev = e->index();
        }
      } else {
        // i < t: past the wrap, the first index at least i.
        Entry* e = head;
        Index prev = h;
        while (e && e->index() >= prev) {
          prev = e->index();
          e = e->next.ptr();
        }
        found = firstAtLeast(e, i);
      }
    }
    if (found && found->index() == i) found = found->next.ptr();
    return found;
  }

 private:
  static Entry* firstAtLeast(Entry* from, Index i) noexcept {
    for (Entry* e = from; e; e = e->next.ptr()) {
      if (e->index() >= i) return e;
    }
    return nullptr;
  }

  const Queue* queue_ = nullptr;
  Vek::Ptr<const Entry> current_;
  std::uint32_t snapshot_ = 0;
};

}  // namespace Stage::GenericIfRt
