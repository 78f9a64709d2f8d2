// Counted objects: one 32-bit word holds the reference count and the object's flags.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include <Vek/Export.h>
#include <Vek/Types.h>

namespace Vek {

class VekType;

class VEK_EXPORT PtrInterface {
 public:
  using Word = std::uint32_t;
  // Low 29 bits: the reference count.
  static constexpr Word countMask = 0x1fffffffu;
  static constexpr Word nondestructingBit = 1u << 29;
  static constexpr Word notificationActiveBit = 1u << 30;
  // The top bit: set once the object is being destroyed (or made a zombie).
  static constexpr Word markedForDeletionBit = 1u << 31;
  // Count given to an object while it is destroyed, so that references taken and dropped
  // by code that its destructor runs never reach zero again.
  static constexpr Word destroyingCount = 1u << 28;

  class NotifieeConst;
  class Notifiee;

  // A new object holds one reference, which its creator's Ptr takes over.
  PtrInterface() noexcept : word_(1) {}
  PtrInterface(const PtrInterface&) noexcept : word_(1) {}
  PtrInterface& operator=(const PtrInterface&) noexcept { return *this; }

  // The framework's descriptor of counted objects.
  static const VekType* _fwkType();

  Word references() const noexcept { return load() & countMask; }
  Word vekWord() const noexcept { return load(); }

  void newRef() const noexcept { newRef(VFPtrInterface_threadSafe()); }
  void deleteRef() const noexcept { deleteRef(VFPtrInterface_threadSafe()); }
  // The same, for a caller that has read VFPtrInterface::enableThreadSafePointers once
  // for a run of changes.
  // Inline: a pointer's copy and release cost a few instructions, not a call.
  [[gnu::always_inline]] void newRef(bool atomic) const noexcept;
  [[gnu::always_inline]] void deleteRef(bool atomic) const noexcept;
  Word references(bool atomic) const noexcept {
    return (atomic ? std::atomic_ref<Word>(word_).load(std::memory_order_acquire) : word_) &
           countMask;
  }

  bool hasNotificationActive() const noexcept { return load() & notificationActiveBit; }
  bool isNondestructing() const noexcept { return load() & nondestructingBit; }
  bool vekMarkedForDeletion() const noexcept { return load() & markedForDeletionBit; }
  // Its last reference went: its destructor runs (or ran).
  bool vekDestroying() const noexcept {
    const Word w = load();
    return (w & markedForDeletionBit) && (w & countMask) >= destroyingCount;
  }
  void vekMarkedForDeletionIs(bool b) noexcept { flagIs(markedForDeletionBit, b); }
  // For the maker of an object that no other code can reach yet: the object starts
  // with n references instead of one.
  void vekBornWithReferences(Word n) const noexcept { word_ = (word_ & ~countMask) | n; }

  // Virtual operations, in slot order.
  virtual void hasNotificationActiveIs(bool b);
  virtual void vekAuditErrors(unsigned level) const;
  virtual void auditErrors(unsigned level) const;
  virtual void isNondestructingIs(bool b);
  virtual void zeroReferencesIs(bool b);
  virtual const VekType* fwkType() const;
  virtual ~PtrInterface();

  // Allocation of every counted object goes through VFPtrInterface's sized operators.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

 protected:
  // Called once when the last reference goes; deletes the object.
  virtual void handleZeroRef() const noexcept;

  void flagIs(Word bit, bool b) noexcept;
  Word load() const noexcept;
  static bool VFPtrInterface_threadSafe() noexcept;

 private:
  mutable Word word_;
};

// Base of objects allocated through the framework's sized allocation.
class VEK_EXPORT VFPtrInterface : public PtrInterface {
 public:
  // While set, reference counts (and the flags sharing their word) change atomically.
  static bool enableThreadSafePointers;

  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
};

namespace detail {

// Counted objects are small and short-lived (entries, reactors, wrappers, string
// blocks), so each thread keeps a bounded free list per size class (16, 24, 32, ...
// bytes: the global allocator is asked for the exact class size, so that a 40-byte entry
// takes a 48-byte chunk and not a 64-byte one) in front of the global allocator; the fast
// paths are inline. A block freed on another thread joins that thread's list. Each list
// keeps up to listBytes; beyond that the lists of a thread share overflowBytes, so that
// a burst of a few thousand blocks of one class (a log filled and emptied) comes back
// from the lists, while every class keeps its own share. The bounds keep a thread that
// frees what others made from hoarding without limit, and the global allocator keeps
// what it alone can: freed neighbours merge, and the memory of a map that went lies
// together again for the next one. The library turns the lists off when it is built with
// AddressSanitizer, so that every block is checked.
//
// Entries of queues come and go in order, many at a time, so they are cut in turn from
// 16 KiB entry blocks, one block per size class at a time per thread; a block goes when
// its last entry goes, on whichever thread that is, and that thread keeps it as a spare,
// up to spareBytes of them: a queue filled and emptied again asks the global allocator
// for no block (a large, aligned request, which would also have it merge its small free
// chunks). An entry that outlives its queue keeps its block. Off with AddressSanitizer,
// as the lists are.
struct AllocPool {
  static constexpr std::size_t granule = 8;
  static constexpr std::size_t minBlock = 16;
  static constexpr std::size_t maxBlock = 256;
  static constexpr std::size_t classes = (maxBlock - minBlock) / granule + 1;
  static constexpr std::size_t listBytes = 64 * 1024;  // per class and thread
  static constexpr std::size_t entryBlockBytes = 16 * 1024;
  static constexpr std::size_t spareBytes = 512 * 1024;     // per thread
  static constexpr std::size_t overflowBytes = 512 * 1024;  // per thread

  void* head[classes];
  // While the thread keeps blocks: the blocks a list may still take within its own
  // bound (bound(c) less those listed; negative when the list holds overflow blocks),
  // and the bytes the lists may still take beyond their bounds. Both 0 otherwise, so that
  // the inline free finds no room before the thread is registered or after its release.
  std::int32_t room[classes];
  // The next entry of the class's current entry block; 0 when the class has none. The
  // block ends at the next multiple of entryBlockBytes above its first byte.
  std::uintptr_t cut[classes];
  void* spare;               // the spare entry blocks, linked through their first word
  std::size_t spares;        // their bytes
  std::size_t overflowRoom;  // overflowBytes less the bytes listed beyond the bounds
  bool registered;           // the thread's release at its end is arranged
  bool gone;                 // the thread's lists were released; free to the allocator

  // The blocks on class c's list.
  std::int32_t count(std::size_t c) const noexcept { return registered ? bound(c) - room[c] : 0; }
  // The bytes on the lists beyond their own bounds.
  std::size_t overflow() const noexcept { return registered ? overflowBytes - overflowRoom : 0; }

  static constexpr std::size_t classOf(std::size_t size) noexcept {
    return size <= minBlock ? 0 : (size - minBlock + granule - 1) / granule;
  }
  static constexpr std::size_t classSize(std::size_t c) noexcept { return minBlock + c * granule; }
  static constexpr bool fits(std::size_t size) noexcept { return size - 1 < maxBlock; }
  static constexpr std::int32_t bound(std::size_t c) noexcept {
    return static_cast<std::int32_t>(listBytes / classSize(c));
  }
  // count < bound(c), without a division.
  static constexpr bool belowBound(std::int32_t count, std::size_t c) noexcept {
    return (static_cast<std::size_t>(count) + 1) * classSize(c) <= listBytes;
  }
  // Takes a block of class c from its list; null when the list is empty.
  void* take(std::size_t c) noexcept {
    void* b = head[c];
    if (!b) return nullptr;
    head[c] = *static_cast<void**>(b);
    if (++room[c] <= 0) overflowRoom += classSize(c);
    return b;
  }
  // Lists block p of class c, if its list or the overflow has room.
  bool keep(void* p, std::size_t c) noexcept {
    if (room[c] <= 0) {
      if (overflowRoom < classSize(c)) return false;
      overflowRoom -= classSize(c);
    }
    --room[c];
    *static_cast<void**>(p) = head[c];
    head[c] = p;
    return true;
  }
  // An entry of n bytes at p still lies in p's entry block.
  static bool fitsBlock(std::uintptr_t p, std::size_t n) noexcept {
    return ((p - 1) ^ (p + n - 1)) < entryBlockBytes;
  }
};

extern VEK_EXPORT constinit thread_local AllocPool allocPool
    __attribute__((tls_model("initial-exec")));
extern VEK_EXPORT const bool allocPoolEnabled;
VEK_EXPORT void* allocSlow(std::size_t size);
VEK_EXPORT void freeSlow(void* p, std::size_t size) noexcept;
VEK_EXPORT void* entryAllocSlow(std::size_t size);
// The entry block whose live count is at live lost its last entry.
VEK_EXPORT void entryBlockEmpty(std::uint32_t* live) noexcept;

inline void* entryAlloc(std::size_t size) {
  if (allocPoolEnabled && AllocPool::fits(size)) {
    AllocPool& pool = allocPool;
    const std::size_t c = AllocPool::classOf(size);
    const std::uintptr_t p = pool.cut[c];
    const std::size_t n = AllocPool::classSize(c);
    if (AllocPool::fitsBlock(p, n)) {
      pool.cut[c] = p + n;
      return reinterpret_cast<void*>(p);
    }
  }
  return entryAllocSlow(size);
}

inline void entryFree(void* p, std::size_t size) noexcept {
  if (!p) return;
  if (!allocPoolEnabled || !AllocPool::fits(size)) {
    ::operator delete(p);
    return;
  }
  // An entry block begins with the count of its entries not yet freed and its slots not
  // yet cut, plus one while it is a thread's current block.
  auto* live = reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uintptr_t>(p) &
                                                ~(AllocPool::entryBlockBytes - 1));
  const std::uint32_t after =
      VFPtrInterface::enableThreadSafePointers
          ? std::atomic_ref<std::uint32_t>(*live).fetch_sub(1, std::memory_order_acq_rel) - 1
          : --*live;
  if (after == 0) entryBlockEmpty(live);
}

}  // namespace detail

// The lists are empty and have no room unless the pool is enabled, so the fast paths
// need not test allocPoolEnabled.
inline void* VFPtrInterface::operator new(std::size_t size) {
  using detail::AllocPool;
  if (AllocPool::fits(size)) {
    if (void* b = detail::allocPool.take(AllocPool::classOf(size))) return b;
  }
  return detail::allocSlow(size);
}

inline void VFPtrInterface::operator delete(void* p, std::size_t size) noexcept {
  using detail::AllocPool;
  if (p && AllocPool::fits(size) && detail::allocPool.keep(p, AllocPool::classOf(size))) return;
  detail::freeSlow(p, size);
}

inline PtrInterface::~PtrInterface() = default;

inline void* PtrInterface::operator new(std::size_t size) {
  return VFPtrInterface::operator new(size);
}
inline void PtrInterface::operator delete(void* p, std::size_t size) noexcept {
  VFPtrInterface::operator delete(p, size);
}

inline PtrInterface::Word PtrInterface::load() const noexcept {
  if (VFPtrInterface::enableThreadSafePointers) {
    return std::atomic_ref<Word>(word_).load(std::memory_order_acquire);
  }
  return word_;
}

inline bool PtrInterface::VFPtrInterface_threadSafe() noexcept {
  return VFPtrInterface::enableThreadSafePointers;
}

inline void PtrInterface::newRef(bool atomic) const noexcept {
  if (atomic) {
    std::atomic_ref<Word>(word_).fetch_add(1, std::memory_order_relaxed);
  } else {
    ++word_;
  }
}

inline void PtrInterface::deleteRef(bool atomic) const noexcept {
  Word after;
  if (atomic) {
    after = std::atomic_ref<Word>(word_).fetch_sub(1, std::memory_order_acq_rel) - 1;
  } else {
    after = --word_;
  }
  if ((after & countMask) == 0) handleZeroRef();
}

}  // namespace Vek
