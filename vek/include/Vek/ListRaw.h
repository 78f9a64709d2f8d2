// Intrusive reactor lists, their snapshots and the notification pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include <Vek/Entity.h>
#include <Vek/Ptr.h>

namespace Vek {

class StreamAdapter;

// Tells the stream adapter behind reactor r (if it is one) the entity in whose list r now
// stands, null when it left.
VEK_EXPORT void streamAdapterListedIs(const PtrInterface::NotifieeConst& r, const Entity* e);

// A singly linked list through each member's public `fwkListNext` field. Holds no
// references; every join or leave adds 1 to the modification counter.
template <class T>
class ListRaw {
 public:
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

  // Unlinks r; a list that does not hold r is left unchanged. r's link is kept.
  bool remove(T* r) noexcept {
    T* prev = nullptr;
    for (T* p = head_; p; prev = p, p = p->fwkListNext) {
      if (p != r) continue;
      (prev ? prev->fwkListNext : head_) = r->fwkListNext;
      if (tail_ == r) tail_ = prev;
      ++modifications_;
      --count_;
      return true;
    }
    return false;
  }

  // Unlinks every member without telling or releasing any. Each member's link and
  // notifier are cleared (without touching counts), so that a reactor that outlives the
  // list's entity keeps no pointer to it.
  void unlinkAll() noexcept {
    for (T* p = head_; p;) {
      streamAdapterListedIs(*p, nullptr);
      p->vekNotifierDetach();
      p = std::exchange(p->fwkListNext, nullptr);
    }
    head_ = tail_ = nullptr;
    count_ = 0;
    ++modifications_;
  }

 private:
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

// The notification pass: calls hook(reactor) on a snapshot of the list in order, each
// call under an Expect guard of id 0. A throwing hook is reported to its reactor with
// onNotificationException(id), outside the guard, and the pass goes on; a reactor whose
// only reference is the snapshot's was let go during the pass and is skipped. The pass
// releases each reference as it moves on; when onNotificationException throws, the
// snapshot releases the rest.
template <class T, class Hook>
void notifyReactors(const ListRaw<T>& list, AttributeId id, Hook&& hook) {
  SnapshotIterator<T> snap(list, VFPtrInterface::enableThreadSafePointers);
  const bool atomic = snap.atomic();
  T* const* slots = snap.data();
  const std::size_t n = snap.size();
  Expect guard(ExceptionId::none);
  std::size_t i = 0;
  while (i < n) {
    T* r = slots[i];
    try {
      hook(r);
    } catch (...) {
      snap.heldFrom(i);
      Expect::Suspension outside(guard);
      r->onNotificationException(id);
    }
    r->deleteRef(atomic);
    ++i;
    while (i < n && slots[i]->references(atomic) == 1) slots[i++]->deleteRef(atomic);
  }
  snap.heldFrom(n);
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

  static void leave(const E* e, R* r) noexcept {
    if (e->vekReactorList().remove(r)) streamAdapterListedIs(*r, nullptr);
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
      leave(e, self);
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
