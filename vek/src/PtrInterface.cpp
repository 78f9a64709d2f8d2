#include <Vek/PtrInterface.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace Vek {

bool VFPtrInterface::enableThreadSafePointers = false;

void PtrInterface::flagIs(Word bit, bool b) noexcept {
  if (VFPtrInterface::enableThreadSafePointers) {
    std::atomic_ref<Word> w(word_);
    if (b) {
      w.fetch_or(bit, std::memory_order_acq_rel);
    } else {
      w.fetch_and(~bit, std::memory_order_acq_rel);
    }
  } else if (b) {
    word_ |= bit;
  } else {
    word_ &= ~bit;
  }
}

void PtrInterface::handleZeroRef() const noexcept {
  Word flags = load() & ~countMask;
  if (VFPtrInterface::enableThreadSafePointers) {
    std::atomic_ref<Word>(word_).store(flags | markedForDeletionBit | destroyingCount,
                                       std::memory_order_release);
  } else {
    word_ = flags | markedForDeletionBit | destroyingCount;
  }
  delete this;
}

void PtrInterface::hasNotificationActiveIs(bool b) { flagIs(notificationActiveBit, b); }
void PtrInterface::vekAuditErrors(unsigned) const {}
void PtrInterface::auditErrors(unsigned) const {}
void PtrInterface::isNondestructingIs(bool b) { flagIs(nondestructingBit, b); }
void PtrInterface::zeroReferencesIs(bool) {}
const VekType* PtrInterface::fwkType() const { return nullptr; }

namespace detail {

#if defined(__SANITIZE_ADDRESS__)
const bool allocPoolEnabled = false;
#else
const bool allocPoolEnabled = true;
#endif

constinit thread_local AllocPool allocPool = {};

constexpr bool boundsAgree() {
  for (std::size_t c = 0; c < AllocPool::classes; ++c) {
    const std::int32_t b = AllocPool::bound(c);
    if (!AllocPool::belowBound(b - 1, c) || AllocPool::belowBound(b, c)) return false;
  }
  return true;
}
static_assert(boundsAgree());

namespace {

bool pooled(std::size_t size) noexcept { return allocPoolEnabled && AllocPool::fits(size); }

// An entry block: its live count (see entryFree) in a header, then the entries cut one
// after the other.
struct EntryBlock {
  static constexpr std::size_t bytes = AllocPool::entryBlockBytes;
  static constexpr std::size_t header = 16;
  std::uint32_t live;

  std::uintptr_t begin() const noexcept { return reinterpret_cast<std::uintptr_t>(this) + header; }
  std::uintptr_t end() const noexcept { return reinterpret_cast<std::uintptr_t>(this) + bytes; }
  static std::uint32_t slots(std::size_t size) noexcept {
    return static_cast<std::uint32_t>((bytes - header) / size);
  }
  // The block of an entry, or of the end of its last slot.
  static EntryBlock* of(std::uintptr_t p) noexcept {
    return reinterpret_cast<EntryBlock*>((p - 1) & ~(bytes - 1));
  }
  void drop(std::uint32_t n) noexcept {
    const std::uint32_t after =
        VFPtrInterface::enableThreadSafePointers
            ? std::atomic_ref<std::uint32_t>(live).fetch_sub(n, std::memory_order_acq_rel) - n
            : live -= n;
    if (after == 0) entryBlockEmpty(&live);
  }
  // Called by the block's thread once every slot was cut: true when no entry is left, so
  // that the block may be cut again, credited anew.
  bool recycle(std::size_t size) noexcept {
    if (VFPtrInterface::enableThreadSafePointers) {
      std::uint32_t one = 1;
      return std::atomic_ref<std::uint32_t>(live).compare_exchange_strong(
          one, slots(size) + 1, std::memory_order_acq_rel);
    }
    if (live != 1) return false;
    live = slots(size) + 1;
    return true;
  }
  // Gives up the thread's hold and the slots from cut on.
  void retire(std::uintptr_t cut, std::size_t size) noexcept {
    drop(static_cast<std::uint32_t>((end() - cut) / size) + 1);
  }
};

// A block credited with live: a spare one of the thread's, or a new one.
EntryBlock* newBlock(AllocPool& pool, std::uint32_t live) {
  void* mem = pool.spare;
  if (mem) {
    pool.spare = *static_cast<void**>(mem);
    pool.spares -= EntryBlock::bytes;
  } else {
    mem = std::aligned_alloc(EntryBlock::bytes, EntryBlock::bytes);
    if (!mem) throw std::bad_alloc();
  }
  auto* b = static_cast<EntryBlock*>(mem);
  b->live = live;
  return b;
}

// Gives the thread's kept blocks back when the thread ends.
struct PoolRelease {
  ~PoolRelease() {
    AllocPool& pool = allocPool;
    pool.registered = false;
    pool.gone = true;
    for (std::size_t c = 0; c < AllocPool::classes; ++c) {
      while (void* b = pool.head[c]) {
        pool.head[c] = *static_cast<void**>(b);
        ::operator delete(b, AllocPool::classSize(c));
      }
      pool.room[c] = 0;
      if (const std::uintptr_t cut = std::exchange(pool.cut[c], 0)) {
        EntryBlock::of(cut)->retire(cut, AllocPool::classSize(c));
      }
    }
    while (void* b = pool.spare) {
      pool.spare = *static_cast<void**>(b);
      std::free(b);
    }
    pool.spares = 0;
    pool.overflowRoom = 0;
  }
};

// Arranges the release at the thread's end; from then on the thread keeps blocks.
void registerThread(AllocPool& pool) {
  static thread_local PoolRelease release;
  (void)release;
  for (std::size_t c = 0; c < AllocPool::classes; ++c) pool.room[c] = AllocPool::bound(c);
  pool.overflowRoom = AllocPool::overflowBytes;
  pool.registered = true;
}

}  // namespace

void* allocSlow(std::size_t size) {
  if (!pooled(size)) return ::operator new(size);
  return ::operator new(AllocPool::classSize(AllocPool::classOf(size)));
}

void freeSlow(void* p, std::size_t size) noexcept {
  if (!p) return;
  if (!pooled(size)) {
    ::operator delete(p, size);
    return;
  }
  AllocPool& pool = allocPool;
  if (!pool.gone && !pool.registered) {
    registerThread(pool);
    VFPtrInterface::operator delete(p, size);
    return;
  }
  ::operator delete(p, AllocPool::classSize(AllocPool::classOf(size)));
}

void* entryAllocSlow(std::size_t size) {
  if (!pooled(size)) return ::operator new(size);
  const std::size_t n = AllocPool::classSize(AllocPool::classOf(size));
  AllocPool& pool = allocPool;
  if (pool.gone) {
    // After the thread's release: a block of one entry, which goes with it.
    return reinterpret_cast<void*>(newBlock(pool, 1)->begin());
  }
  if (!pool.registered) registerThread(pool);
  std::uintptr_t& cut = pool.cut[AllocPool::classOf(size)];
  EntryBlock* b = cut ? EntryBlock::of(cut) : nullptr;
  if (b && !b->recycle(n)) {
    b->retire(cut, n);
    b = nullptr;
  }
  if (!b) {
    cut = 0;  // no current block should the allocation throw
    b = newBlock(pool, EntryBlock::slots(n) + 1);
  }
  cut = b->begin() + n;
  return reinterpret_cast<void*>(b->begin());
}

void entryBlockEmpty(std::uint32_t* live) noexcept {
  AllocPool& pool = allocPool;
  if (!pool.gone && !pool.registered) registerThread(pool);
  if (pool.registered && pool.spares + EntryBlock::bytes <= AllocPool::spareBytes) {
    *reinterpret_cast<void**>(live) = pool.spare;
    pool.spare = live;
    pool.spares += EntryBlock::bytes;
    return;
  }
  std::free(live);
}

}  // namespace detail

}  // namespace Vek
