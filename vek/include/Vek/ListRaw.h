// Intrusive reactor lists, their snapshots and the notification pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include <Vek/Entity.h>
#include <Vek/Exception.h>
#include <Vek/Ptr.h>

namespace Vek {

class StreamAdapter;
template <class T>
class NotificationSnapshot;

// Tells the stream adapter behind reactor r (if it is one) the entity in whose list r now
// stands, null when it left.
VEK_EXPORT void streamAdapterListedIs(const PtrInterface::NotifieeConst& r, const Entity* e);
// Tells the stream adapter behind reactor r (if it is one) that r's entity is being
// destroyed: the adapter leaves the list's index and, when the entity is its notifier
// (held weakly), forgets it.
VEK_EXPORT void streamAdapterEntityGone(const PtrInterface::NotifieeConst& r);

// A singly linked list through each member's public `fwkListNext` field. Holds no
// references; every join or leave adds 1 to the modification counter. A member that
// leaves while notification passes run over the list is handed to them (see
// NotificationSnapshot); the list finds them among the thread's Expect guards.
template <class T>
class ListRaw {
 public:
  ListRaw() noexcept = default;
  ListRaw(const ListRaw&) = delete;
  ListRaw& operator=(const ListRaw&) = delete;
  ~ListRaw() { passesDetach(); }

  std::uint32_t modifications() const noexcept { return modifications_; }
  std::uint32_t count() const noexcept { return count_; }
  T* head() const noexcept { return head_; }
  T* tail() const noexcept { return tail_; }

  void pushHead(T* r) noexcept {
    r->fwkListNext = head_;
    head_ = r;
    if (!tail_) tail_ = r;
    ++modifications_;
    ++count_;
  }

  void pushTail(T* r) noexcept {
    r->fwkListNext = nullptr;
    if (tail_) {
      tail_->fwkListNext = r;
    } else {
      head_ = r;
    }
    tail_ = r;
    ++modifications_;
    ++count_;
  }

  // Unlinks r; a list that does not hold r is left unchanged. r's link is kept. going:
  // r is being destroyed.
  bool remove(T* r, bool going = false) noexcept {
    T* prev = nullptr;
    for (T* p = head_; p; prev = p, p = p->fwkListNext) {
      if (p != r) continue;
      forPasses([](NotificationSnapshot<T>* s) { s->settle(); });
      (prev ? prev->fwkListNext : head_) = r->fwkListNext;
      if (tail_ == r) tail_ = prev;
      ++modifications_;
      --count_;
      forPasses([r, going](NotificationSnapshot<T>* s) { s->left(r, going); });
      return true;
    }
    return false;
  }

  // Unlinks every member without telling or releasing any. Each member's link and
  // notifier are cleared (without touching counts), so that a reactor that outlives the
  // list's entity keeps no pointer to it.
  void unlinkAll() noexcept {
    forPasses([](NotificationSnapshot<T>* s) { s->allLeft(); });
    passesDetach();
    for (T* p = head_; p;) {
      streamAdapterEntityGone(*p);
      p->vekNotifierDetach();
      p = std::exchange(p->fwkListNext, nullptr);
    }
    head_ = tail_ = nullptr;
    count_ = 0;
    ++modifications_;
  }

 private:
  friend class NotificationSnapshot<T>;

  // Calls f on each pass over the list, innermost first.
  template <class F>
  void forPasses(F&& f) const noexcept {
    for (Expect* e = Expect::vekInnermost(); e; e = e->vekOuter()) {
      if (e->vekPassList() == this) f(static_cast<NotificationSnapshot<T>*>(e));
    }
  }

  void passesDetach() noexcept {
    forPasses([](NotificationSnapshot<T>* s) {
      s->settle();
      s->vekPassListIs(nullptr);
    });
  }

  std::uint32_t modifications_ = 0;
  std::uint32_t count_ = 0;
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

// A counted copy of a reactor list, head to tail. The elements from the first still held
// on are released when the snapshot goes; below it, the caller released them. Small
// lists stay in the snapshot itself.
template <class T>
class SnapshotIterator {
 public:
  // atomic: VFPtrInterface::enableThreadSafePointers, read once by the caller.
  SnapshotIterator(const ListRaw<T>& list, bool atomic) : atomic_(atomic) {
    const std::size_t n = list.count();
    if (n > inlineCapacity) slots_ = static_cast<T**>(::operator new(n * sizeof(T*)));
    std::size_t i = 0;
    for (T* p = list.head(); p && i < n; p = p->fwkListNext) {
      p->newRef(atomic);
      slots_[i++] = p;
    }
    size_ = i;
  }
  explicit SnapshotIterator(const ListRaw<T>& list)
      : SnapshotIterator(list, VFPtrInterface::enableThreadSafePointers) {}
  SnapshotIterator(const SnapshotIterator&) = delete;
  SnapshotIterator& operator=(const SnapshotIterator&) = delete;
  ~SnapshotIterator() {
    for (std::size_t i = held_; i < size_; ++i) slots_[i]->deleteRef(atomic_);
    if (slots_ != inline_) ::operator delete(slots_);
  }

  std::size_t size() const noexcept { return size_; }
  bool atomic() const noexcept { return atomic_; }
  T* const* data() const noexcept { return slots_; }
  T* operator[](std::size_t i) const noexcept { return slots_[i]; }
  // The caller released every element below i (and the snapshot no element at or above).
  void heldFrom(std::size_t i) noexcept { held_ = i; }

 private:
  static constexpr std::size_t inlineCapacity = 8;
  std::size_t size_ = 0;
  std::size_t held_ = 0;
  bool atomic_;
  T* inline_[inlineCapacity];
  T** slots_ = inline_;
};

// The copy of a reactor list that a notification pass walks, head to tail, without
// taking references: a member still in the list is alive, as a reactor leaves its list
// before it is destroyed. The list tells the snapshot of every member that leaves during
// the pass. One that is being destroyed is dropped from the copy; any other (it was
// switched off or moved to another entity) is held by a reference from then on, so that
// it is still told unless that reference is its last. The reactor being told is covered
// the same way: the pass touches it again only while it is alive.
//
// A list of up to inlineCapacity members is not copied at first: the pass follows the
// links, bounded by the count it started with (members join at the head, behind the
// pass, or at the tail, beyond its bound), and the list has the snapshot copy the rest
// before it unlinks any member.
//
// The snapshot is the pass's Expect guard (of id 0), which names the list: the list finds
// its passes among the thread's guards, with no link of its own to set and restore.
template <class T>
class NotificationSnapshot : public Expect {
 public:
  // A pass follows the links of a list of up to this many members.
  static constexpr std::size_t inlineCapacity = 8;

  // The list has members.
  explicit NotificationSnapshot(const ListRaw<T>& list)
      : Expect(ExceptionId::none, &list), left_(list.count()), at_(list.head()) {
    if (left_ > inlineCapacity) [[unlikely]]
      copyAll(list);
  }
  // The list has n members, 0 < n <= inlineCapacity.
  NotificationSnapshot(const ListRaw<T>& list, std::size_t n) noexcept
      : Expect(ExceptionId::none, &list), left_(n), at_(list.head()) {}
  NotificationSnapshot(const NotificationSnapshot&) = delete;
  NotificationSnapshot& operator=(const NotificationSnapshot&) = delete;
  ~NotificationSnapshot() {
    if (vekPassState_ != following) [[unlikely]] {
      // Out of the list's reach and outside the guard before any reference goes.
      vekEnd();
      releaseAll();
    }
  }

  // The first reactor to tell, which becomes the one being told. Called once, before any
  // next().
  T* first() const noexcept { return vekPassState_ == following ? at_ : reactor(slots_[0]); }
  // Moves on from the reactor being told (whose reference, if the snapshot held one,
  // goes) to the next one alive, and gives it; null at the end. One that only the
  // snapshot still holds is let go and skipped. last: whether the one given is known to
  // be the pass's last (what last() would tell).
  T* next(bool& last) noexcept {
    // Still following with members left: the one told is alive and listed, and links to
    // the next member the pass began with. (Once copied, left_ stays 1.)
    if (const std::size_t left = --left_; left != 0) [[likely]] {
      T* n = at_->fwkListNext;
      if (!n) __builtin_unreachable();
      last = left == 1;
      return at_ = n;
    }
    last = false;
    return vekPassState_ == following ? nullptr : nextCopied();
  }
  // The reactor being told, if it is still alive.
  T* current() const noexcept {
    return vekPassState_ == following ? at_ : reactor(slots_[current_]);
  }
  // True when the reactor being told is known to be the pass's last.
  bool last() const noexcept { return left_ == 1 && vekPassState_ == following; }

 private:
  friend class ListRaw<T>;
  static constexpr std::uintptr_t heldBit = 1;
  // following: the pass follows the list's links, left_ members from at_ on are left;
  // copied: slots_ holds the members from current_ to size_ (and left_ is 1, so that
  // next() always takes the copy); changed: copied, and a member left during the pass.
  enum State : std::uint8_t { following, copied, changed };

  static T* reactor(std::uintptr_t s) noexcept { return reinterpret_cast<T*>(s & ~heldBit); }

  __attribute__((noinline)) void copyAll(const ListRaw<T>& list) {
    slots_ = static_cast<std::uintptr_t*>(::operator new(left_ * sizeof(T*)));
    current_ = 0;
    std::size_t i = 0;
    for (T* p = list.head(); p && i < left_; p = p->fwkListNext) {
      slots_[i++] = reinterpret_cast<std::uintptr_t>(p);
    }
    size_ = i;
    left_ = 1;
    vekPassState_ = copied;
  }

  __attribute__((noinline)) T* nextCopied() noexcept {
    left_ = 1;
    if (vekPassState_ == copied) return ++current_ < size_ ? reactor(slots_[current_]) : nullptr;
    release(current_);
    while (++current_ < size_) {
      const std::uintptr_t s = slots_[current_];
      T* r = reactor(s);
      if (!r) continue;
      if ((s & heldBit) && r->references(atomic_) == 1) {
        release(current_);
        continue;
      }
      return r;
    }
    return nullptr;
  }

  __attribute__((noinline)) void releaseAll() noexcept {
    if (vekPassState_ == changed) {
      for (std::size_t i = current_; i < size_; ++i) release(i);
    }
    if (slots_ != inline_) ::operator delete(slots_);
  }

  void release(std::size_t i) noexcept {
    const std::uintptr_t s = std::exchange(slots_[i], 0);
    if (s & heldBit) reactor(s)->deleteRef(atomic_);
  }

  // The list is about to change: copies the members left, from the reactor being told
  // on, while their links still run as they did when the pass began.
  __attribute__((noinline)) void settle() noexcept {
    if (vekPassState_ != following) return;
    slots_ = inline_;
    current_ = 0;
    size_ = left_;
    T* p = at_;
    for (std::size_t i = 0; i < size_; ++i, p = p->fwkListNext) {
      slots_[i] = reinterpret_cast<std::uintptr_t>(p);
    }
    left_ = 1;
    vekPassState_ = copied;
  }

  // r left the list: from the reactor being told on, a copy of it is held, or dropped
  // when r is being destroyed. The first change fixes how the pass counts references.
  void left(T* r, bool going) noexcept {
    if (vekPassState_ != changed) {
      vekPassState_ = changed;
      atomic_ = VFPtrInterface::enableThreadSafePointers;
    }
    for (std::size_t i = current_; i < size_; ++i) {
      if (reactor(slots_[i]) != r) continue;
      if (going || r->vekDestroying()) {
        slots_[i] = 0;
      } else if (!(slots_[i] & heldBit)) {
        r->newRef(atomic_);
        slots_[i] |= heldBit;
      }
    }
  }

  // The list goes: every member it still holds has left.
  void allLeft() noexcept {
    settle();
    for (std::size_t i = current_; i < size_; ++i) {
      if (T* r = reactor(slots_[i]); r && !(slots_[i] & heldBit)) left(r, false);
    }
  }

  std::size_t left_;
  T* at_;  // following: the reactor being told
  // Set once the snapshot copies:
  std::size_t size_;
  std::size_t current_;    // the slot of the reactor being told
  std::uintptr_t* slots_;  // inline_ or a block of the size of the list
  bool atomic_;            // VFPtrInterface::enableThreadSafePointers at the first change
  std::uintptr_t inline_[inlineCapacity];
};

// The notification pass: calls hook(reactor) on a snapshot of the list in order, each
// call under an Expect guard of id 0; a hook that also takes a bool is told whether the
// call is known to be the pass's last (the hook may then give its reactor what the pass
// would otherwise copy). A throwing hook is reported to its reactor with
// onNotificationException(id), outside the guard, and the pass goes on; a reactor
// destroyed during the pass, or let go by all but the pass, is skipped. At the end, or
// when onNotificationException throws, the snapshot lets go of what it holds.
//
// The hooks are called without a speculative test for the base's (empty) hook: a reactor
// that is told overrides it.
//
// VEK_NOTIFICATION_PASS marks a function that runs a pass (so that the pass is inlined
// into it) with the options of notifyReactors.
#if defined(__GNUC__) && !defined(__clang__)
#define VEK_NOTIFICATION_PASS \
  __attribute__((optimize("no-devirtualize-speculatively", "no-tree-slp-vectorize")))
#else
#define VEK_NOTIFICATION_PASS
#endif
namespace detail {

// The calls of a pass over snap's list.
template <class T, class Hook>
__attribute__((always_inline)) VEK_NOTIFICATION_PASS inline void notifyRun(
    NotificationSnapshot<T>& snap, AttributeId id, Hook& hook) {
  T* r = snap.first();
  bool last = snap.last();
  do {
    try {
      if constexpr (std::is_invocable_v<Hook&, T*, bool>) {
        hook(r, last);
      } else {
        hook(r);
      }
    } catch (...) {
      if (T* alive = snap.current()) {
        Expect::Suspension outside(snap);
        alive->onNotificationException(id);
      }
    }
  } while ((r = snap.next(last)));
}

// The pass over a list longer than the snapshot follows: it is copied first.
template <class T, class Hook>
__attribute__((noinline)) VEK_NOTIFICATION_PASS void notifyCopied(const ListRaw<T>& list,
                                                                  AttributeId id, Hook& hook) {
  NotificationSnapshot<T> snap(list);
  notifyRun(snap, id, hook);
}

}  // namespace detail

// notifyReactors inlined into its caller, which is itself marked VEK_NOTIFICATION_PASS.
template <class T, class Hook>
__attribute__((always_inline)) VEK_NOTIFICATION_PASS inline void notifyReactorsInline(
    const ListRaw<T>& list, AttributeId id, Hook& hook) {
  const std::size_t n = list.count();
  // None, or more than the pass follows.
  if (n - 1 >= NotificationSnapshot<T>::inlineCapacity) [[unlikely]] {
    if (n != 0) detail::notifyCopied(list, id, hook);
    return;
  }
  NotificationSnapshot<T> snap(list, n);
  detail::notifyRun(snap, id, hook);
}

template <class T, class Hook>
VEK_NOTIFICATION_PASS void notifyReactors(const ListRaw<T>& list, AttributeId id, Hook&& hook) {
  notifyReactorsInline(list, id, hook);
}

// True when a reactor joins at the head: its vekReactor() is an attribute-log stream
// adapter.
VEK_EXPORT bool isStreamAdapterReactor(const PtrInterface::NotifieeConst& r);

namespace detail {

// The list operations of a typed reactor base R bound to entities of type E, where E
// exposes `ListRaw<R>& vekReactorList() const`.
template <class E, class R>
struct ReactorOps {
  static void join(const E* e, R* r) {
    if (isStreamAdapterReactor(*r)) {
      e->vekReactorList().pushHead(r);
    } else {
      e->vekReactorList().pushTail(r);
    }
    streamAdapterListedIs(*r, e);
  }

  static void leave(const E* e, R* r, bool going = false) noexcept {
    if (e->vekReactorList().remove(r, going)) streamAdapterListedIs(*r, nullptr);
  }

  static const E* notifier(const R* r) noexcept { return static_cast<const E*>(r->notifier()); }

  static void isRegisteredNotifieeIs(const R* self, bool b) {
    if (b == self->isRegisteredNotifiee()) return;
    self->vekRegisteredIs(b);
    const E* e = notifier(self);
    if (!e) return;
    Ptr<const E> hold(e);
    R* r = const_cast<R*>(self);
    if (b) {
      join(e, r);
    } else {
      leave(e, r);
    }
  }

  static void notifierIs(R* self, const Ptr<const PtrInterface>& p) {
    const E* n = dynamic_cast<const E*>(p.ptr());
    const E* old = notifier(self);
    if (n == old) return;
    Ptr<const E> hold(old);
    self->Entity::NotifieeConst::notifierIs(Ptr<const PtrInterface>(n));
    if (self->isWeakReference()) {
      if (old) old->newRef();
      if (n) n->deleteRef();
    }
    if (self->isRegisteredNotifiee()) {
      if (old) leave(old, self);
      if (n) join(n, self);
    }
  }

  // The destructor's part: leave the list, whatever the reactor's own flags. The base
  // destructor then releases the notifier unless the reactor is weak.
  static void destroy(R* self) noexcept {
    const E* e = notifier(self);
    if (!e) return;
    if (self->isRegisteredNotifiee()) {
      Ptr<const E> hold(e);
      leave(e, self, true);
    }
  }

  static Name name(const R* self) {
    const E* e = notifier(self);
    if (!e) return Name();
    Ptr<const E> hold(e);
    return e->name();
  }
};

}  // namespace detail
}  // namespace Vek
