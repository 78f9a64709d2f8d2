// A queue of counted entries kept in ascending order of an unsigned index, with the
// index words of an append-only log (head index, next index).
//
// Entry contract. An entry type E
//   - derives from Vek::PtrInterface;
//   - has `Index index() const`, its index, which does not change while E is queued;
//   - has a public data member `Vek::Ptr<E> next`, the link to the following entry, null
//     at the tail and while E is in no queue;
//   - for newMember, enq, append and appendAt only: a constructor E(Index, const Value&)
//     (appendAt of an rvalue takes E(Index, Value&&) when there is one).
//
// The queue only keeps the entries and the words. It tells nobody: the owner notifies
// after each step with what the step returns.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include <Vek/Exception.h>
#include <Vek/Ptr.h>

namespace Vek {

template <class Entry, class Index = unsigned, class Value = typename Entry::Value>
class LinkQueue {
  static_assert(std::is_unsigned_v<Index>, "queue indices are unsigned and wrap");
  template <class E>
  class IteratorT;

 public:
  using EntryType = Entry;
  using IndexType = Index;
  using ValueType = Value;
  using Iterator = IteratorT<Entry>;
  using IteratorConst = IteratorT<const Entry>;
  struct End {};

  // What a removal took out: the entry (null when nothing was removed) and the index
  // that the owner reports.
  struct Removal {
    Ptr<Entry> entry;
    Index index{};
    explicit operator bool() const noexcept { return static_cast<bool>(entry); }
  };

  LinkQueue() noexcept = default;
  ~LinkQueue() { releaseAll(); }
  LinkQueue(const LinkQueue&) = delete;
  LinkQueue& operator=(const LinkQueue&) = delete;

  // The index of the head entry; when the queue is empty, where the next append starts.
  Index headIndex() const noexcept { return headIndex_; }
  // The lowest index that the next append may use.
  Index nextIndex() const noexcept { return nextIndex_; }
  std::uint32_t modifications() const noexcept { return modifications_; }
  std::uint32_t count() const noexcept { return count_; }
  bool empty() const noexcept { return !head_; }
  // Const access to a queue gives const entries.
  const Entry* head() const noexcept { return head_.ptr(); }
  Entry* head() noexcept { return head_.ptr(); }
  const Entry* tail() const noexcept { return tail_.ptr(); }
  Entry* tail() noexcept { return tail_.ptr(); }

  // Sets both index words; the entries stay as they are.
  void metadataIs(Index headIndex, Index nextIndex) noexcept {
    headIndex_ = headIndex;
    nextIndex_ = nextIndex;
  }

  // The index of the next append: the next index, or the tail's index + 1 when the
  // tail is not below the next index (wrapping after the highest index to 0).
  Index firstFreeIndex() const noexcept {
    if (!tail_ || tail_->index() < nextIndex_) return nextIndex_;
    return static_cast<Index>(tail_->index() + 1);
  }

  // Appends v at the first free index, which first becomes the next index (also when
  // the append then fails). Returns the new entry.
  Ptr<Entry> enq(const Value& v) {
    append(v);
    return tail_;
  }

  // enq without the returned reference: returns the new entry's index. Throws as
  // appendAt does, after the next index was set.
  Index append(const Value& v) {
    const Index index = firstFreeIndex();
    nextIndex_ = index;
    appendAt(index, v);
    return index;
  }

  // Makes the entry {index, v} at index, which is the first free index, as newMember
  // does there, without the returned reference: the entry is made with both of its
  // references (its predecessor's link or the head, and the tail). Throws
  // RangeException "linkqueue index space full", changing nothing, when index + 1 is the
  // head index.
  void appendAt(Index index, const Value& v) { appendWith(index, v); }
  // appendAt that moves v into the entry.
  void appendAt(Index index, Value&& v) { appendWith(index, std::move(v)); }

  // Makes the entry {index, v} and inserts it. Returns the new entry.
  Ptr<Entry> newMember(Index index, const Value& v) {
    Ptr<Entry> e = make<Entry>(index, v);
    insert(e);
    return e;
  }

  // Inserts e at its index and returns the entry that it replaced (null when none).
  //  - e's index is the first free index: e is appended. Throws RangeException
  //    "linkqueue index space full", changing nothing, when index + 1 is the head index.
  //  - any other index: e goes in front of the first entry of a higher index, or takes
  //    the place (and the successor) of an entry of an equal index. A new head sets the
  //    head index, a new tail raises the next index to index + 1 unless it is above.
  // Both raise the modification counter; all but a replacement raise the count.
  Ptr<Entry> insert(const Ptr<Entry>& e) {
    if (!e) throw RangeException("null LinkQueue entry");
    if (e->next) throw InternalException("t->next == 0");
    const Index index = e->index();
    if (index == firstFreeIndex()) {
      if (static_cast<Index>(index + 1) == headIndex_) {
        throw RangeException("linkqueue index space full");
      }
      if (tail_) {
        if (tail_->index() > index) ordered_ = false;
        tail_->next = e;
      } else {
        head_ = e;
        headIndex_ = index;
      }
      tail_ = e;
      nextIndex_ = static_cast<Index>(index + 1);
      ++modifications_;
      ++count_;
      return nullptr;
    }
    Entry* prev = nullptr;
    Entry* cur = head_.ptr();
    while (cur && cur->index() < index) {
      prev = cur;
      cur = cur->next.ptr();
    }
    Ptr<Entry> replaced;
    if (cur && cur->index() == index) {
      replaced = cur;
      e->next = std::move(cur->next);
      if (tail_ == cur) tail_ = e;
    } else {
      e->next = cur;
      if (!cur) tail_ = e;
      ++count_;
    }
    (prev ? prev->next : head_) = e;
    if (!prev) headIndex_ = index;
    if (!e->next && !(nextIndex_ > index)) nextIndex_ = static_cast<Index>(index + 1);
    ++modifications_;
    return replaced;
  }

  // Removes the head. The removal reports the head index word as it was. When the head
  // was the only entry the head index becomes the next index; otherwise it becomes the
  // new head's index and the next index the first free index.
  Removal deq() {
    if (!head_) return {};
    const Index kept = headIndex_;
    Ptr<Entry> removed = std::move(head_);
    head_ = std::move(removed->next);
    if (tail_ == removed) {
      tail_ = nullptr;
      ordered_ = true;
      headIndex_ = nextIndex_;
    } else {
      headIndex_ = head_->index();
      nextIndex_ = firstFreeIndex();
    }
    ++modifications_;
    --count_;
    return {std::move(removed), kept};
  }

  // Removes the entry of the given index; nothing when there is none. The removal
  // reports that index.
  //  - the head: as deq when the head index word is the index too; otherwise the
  //    successor becomes the head and gives the head index (with the next index as head
  //    index when the queue becomes empty);
  //  - the tail: its predecessor becomes the tail, the next index its index + 1;
  //  - any other: unlinked.
  Removal del(Index index) {
    if (!head_) return {};
    Ptr<Entry> removed;
    if (head_->index() == index) {
      if (index == headIndex_) return deq();
      removed = std::move(head_);
      head_ = std::move(removed->next);
      if (!head_) {
        tail_ = nullptr;
        ordered_ = true;
        headIndex_ = nextIndex_;
      } else {
        headIndex_ = head_->index();
      }
    } else {
      Entry* prev = head_.ptr();
      while (prev->next && prev->next->index() != index) prev = prev->next.ptr();
      if (!prev->next) return {};
      removed = std::move(prev->next);
      prev->next = std::move(removed->next);
      if (tail_ == removed) {
        tail_ = prev;
        nextIndex_ = static_cast<Index>(prev->index() + 1);
      }
    }
    ++modifications_;
    --count_;
    return {std::move(removed), index};
  }

  // Removes the iterator's entry as del(its index) does; nothing at the end. The
  // iterator stays where it is.
  Removal del(const Iterator& it) {
    if (!it) return {};
    return del(it->index());
  }

  // The entry of the index, or null: the head, then the tail, then a walk. Takes no
  // reference. While no append has wrapped, the indexes ascend from head to tail, so an
  // index outside their range is absent without a walk (the next free one, above all).
  const Entry* find(Index index) const noexcept { return findG(index); }
  Entry* find(Index index) noexcept { return findG(index); }
  const Entry* operator[](Index index) const noexcept { return findG(index); }
  Entry* operator[](Index index) noexcept { return findG(index); }

  // The first entry after index i in queue order, for an iterator whose entry at i may
  // be gone (see findAfterG).
  const Entry* findAfter(Index i) const noexcept { return findAfterG(i); }
  Entry* findAfter(Index i) noexcept { return findAfterG(i); }

  // Iterators from head to tail.
  Iterator iterator() { return Iterator(this, head_.ptr()); }
  IteratorConst iterator() const { return IteratorConst(this, head_.ptr()); }
  IteratorConst iteratorConst() const { return IteratorConst(this, head_.ptr()); }
  Iterator begin() { return iterator(); }
  IteratorConst begin() const { return iterator(); }
  End end() const noexcept { return {}; }

  // Drops every entry without telling anyone, one at a time from the head (each link is
  // cleared before its entry goes). The head index becomes the next index.
  void releaseAll() noexcept {
    Ptr<Entry> e = std::move(head_);
    while (e) e = std::move(e->next);
    tail_ = nullptr;
    ordered_ = true;
    headIndex_ = nextIndex_;
    ++modifications_;
    count_ = 0;
  }

 private:
  template <class V>
  void appendWith(Index index, V&& v) {
    if (static_cast<Index>(index + 1) == headIndex_) {
      throw RangeException("linkqueue index space full");
    }
    Entry* e = new Entry(index, std::forward<V>(v));
    e->vekBornWithReferences(2);
    if (tail_ && tail_->index() > index) ordered_ = false;
    if (Entry* last = tail_.release()) {
      last->next = Ptr<Entry>(e, adoptRef);
      last->deleteRef();  // the former tail's link still holds it
    } else {
      head_ = Ptr<Entry>(e, adoptRef);
      headIndex_ = index;
    }
    tail_ = Ptr<Entry>(e, adoptRef);
    nextIndex_ = static_cast<Index>(index + 1);
    ++modifications_;
    ++count_;
  }

  Entry* findG(Index index) const noexcept {
    if (!head_) return nullptr;
    if (head_->index() == index) return head_.ptr();
    if (tail_->index() == index) return tail_.ptr();
    if (ordered_ && (index < head_->index() || index > tail_->index())) return nullptr;
    for (Entry* e = head_->next.ptr(); e; e = e->next.ptr()) {
      if (e->index() == index) return e;
    }
    return nullptr;
  }
  // The first entry after index i in queue order. The queue runs in ascending index from the head,
  // wrapping at most once, so an index inside the queue's span (head to tail, with the wrap) is
  // placed by its distance from the head's index. An index outside it lies either before the head
  // (the head follows) or after the tail (nothing follows): the nearer end decides.
  Entry* findAfterG(Index i) const noexcept {
    if (!head_) return nullptr;
    const Index h = head_->index();
    const Index t = tail_->index();
    const Index rank = static_cast<Index>(i - h);
    if (rank <= static_cast<Index>(t - h)) {
      for (Entry* e = head_.ptr(); e; e = e->next.ptr()) {
        if (static_cast<Index>(e->index() - h) > rank) return e;
      }
      return nullptr;
    }
    return static_cast<Index>(h - i) <= static_cast<Index>(i - t) ? head_.ptr() : nullptr;
  }

  Index headIndex_{};
  Index nextIndex_{};
  bool ordered_ = true;  // no append has wrapped since the queue was last empty
  std::uint32_t modifications_ = 0;
  std::uint32_t count_ = 0;
  Ptr<Entry> head_;
  Ptr<Entry> tail_;
};

// Walks a queue from head to tail. Holds a counted reference to its current entry and
// the queue's modification counter from when it was placed; after a change the next
// step finds the place again with findAfter(current index).
template <class Entry, class Index, class Value>
template <class E>
class LinkQueue<Entry, Index, Value>::IteratorT {
 public:
  IteratorT() noexcept = default;
  template <class F, class = std::enable_if_t<std::is_const_v<E> && !std::is_const_v<F>>>
  IteratorT(const IteratorT<F>& o) noexcept
      : queue_(o.queue_), current_(o.current_), snapshot_(o.snapshot_) {}

  E* ptr() const noexcept { return current_.ptr(); }
  E* operator->() const noexcept { return current_.ptr(); }
  E& operator*() const noexcept { return *current_; }
  explicit operator bool() const noexcept { return static_cast<bool>(current_); }
  std::uint32_t snapshot() const noexcept { return snapshot_; }

  IteratorT& operator++() {
    if (!current_) return *this;
    if (snapshot_ == queue_->modifications()) {
      current_ = current_->next.ptr();
    } else {
      current_ = queue_->findAfterG(current_->index());
      snapshot_ = queue_->modifications();
    }
    return *this;
  }

  friend bool operator==(const IteratorT& it, End) noexcept { return !it.current_; }

 private:
  friend class LinkQueue;
  template <class F>
  friend class IteratorT;

  IteratorT(const LinkQueue* q, Entry* e) noexcept
      : queue_(q), current_(e), snapshot_(q->modifications()) {}

  const LinkQueue* queue_ = nullptr;
  Ptr<E> current_;
  std::uint32_t snapshot_ = 0;
};

}  // namespace Vek
