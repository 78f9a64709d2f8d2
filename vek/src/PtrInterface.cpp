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

// Gives the thread's cached blocks back when the thread ends.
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
      pool.count[c] = 0;
    }
  }
};

bool pooled(std::size_t size) noexcept { return allocPoolEnabled && AllocPool::fits(size); }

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
  const std::size_t c = AllocPool::classOf(size);
  AllocPool& pool = allocPool;
  if (!pool.gone && !pool.registered) {
    // The first block this thread keeps: arrange the release at the thread's end.
    static thread_local PoolRelease release;
    (void)release;
    pool.registered = true;
    VFPtrInterface::operator delete(p, size);
    return;
  }
  ::operator delete(p, AllocPool::classSize(c));
}

namespace {

// A block of entries: this header, then entries cut one after the other. live counts the
// entries not yet freed and the slots not yet cut, plus one while the block is a
// thread's current block: a block is credited with all its slots when it is made, so
// that cutting an entry changes no count.
struct EntryBlock {
  static constexpr std::size_t bytes = 16 * 1024;
  static constexpr std::size_t header = 16;
  std::uint32_t live;
  char* cut;

  char* begin() noexcept { return reinterpret_cast<char*>(this) + header; }
  char* end() noexcept { return reinterpret_cast<char*>(this) + bytes; }
  static std::uint32_t slots(std::size_t size) noexcept {
    return static_cast<std::uint32_t>((bytes - header) / size);
  }
  static EntryBlock* of(void* p) noexcept {
    return reinterpret_cast<EntryBlock*>(reinterpret_cast<std::uintptr_t>(p) & ~(bytes - 1));
  }
  static EntryBlock* make(std::uint32_t live) {
    void* mem = std::aligned_alloc(bytes, bytes);
    if (!mem) throw std::bad_alloc();
    auto* b = static_cast<EntryBlock*>(mem);
    b->live = live;
    b->cut = b->begin();
    return b;
  }
  void drop(std::uint32_t n) noexcept {
    const std::uint32_t after =
        VFPtrInterface::enableThreadSafePointers
            ? std::atomic_ref<std::uint32_t>(live).fetch_sub(n, std::memory_order_acq_rel) - n
            : live -= n;
    if (after == 0) std::free(this);
  }
  // Called by the block's thread once every slot was cut: true when no entry is left, so
  // that the block may be cut again, credited anew.
  bool recycle(std::size_t size) noexcept {
    if (VFPtrInterface::enableThreadSafePointers) {
      std::uint32_t one = 1;
      if (!std::atomic_ref<std::uint32_t>(live).compare_exchange_strong(
              one, slots(size) + 1, std::memory_order_acq_rel)) {
        return false;
      }
    } else if (live == 1) {
      live = slots(size) + 1;
    } else {
      return false;
    }
    cut = begin();
    return true;
  }
  // Gives up the thread's hold and the slots not cut.
  void retire(std::size_t size) noexcept {
    drop(static_cast<std::uint32_t>((end() - cut) / static_cast<std::ptrdiff_t>(size)) + 1);
  }
};

struct EntryBlocks {
  EntryBlock* current[AllocPool::classes];
  bool registered;
  bool gone;
};
constinit thread_local EntryBlocks entryBlocks = {};

// Drops the thread's current blocks when the thread ends.
struct EntryBlocksRelease {
  ~EntryBlocksRelease() {
    entryBlocks.gone = true;
    for (std::size_t c = 0; c < AllocPool::classes; ++c) {
      if (EntryBlock* b = std::exchange(entryBlocks.current[c], nullptr)) {
        b->retire(AllocPool::classSize(c));
      }
    }
  }
};

}  // namespace

void* entryAlloc(std::size_t size) {
  if (!pooled(size)) return ::operator new(size);
  const std::size_t c = AllocPool::classOf(size);
  const std::size_t blockSize = AllocPool::classSize(c);
  EntryBlocks& blocks = entryBlocks;
  if (blocks.gone) {
    // After the thread's release: a block of one entry, which goes with it.
    return EntryBlock::make(1)->begin();
  }
  EntryBlock*& b = blocks.current[c];
  if (!b || b->cut + blockSize > b->end()) {
    if (!blocks.registered) {
      static thread_local EntryBlocksRelease release;
      (void)release;
      blocks.registered = true;
    }
    if (b && !b->recycle(blockSize)) std::exchange(b, nullptr)->retire(blockSize);
    if (!b) b = EntryBlock::make(EntryBlock::slots(blockSize) + 1);
  }
  char* p = b->cut;
  b->cut += blockSize;
  return p;
}

void entryFree(void* p, std::size_t size) noexcept {
  if (!p) return;
  if (!pooled(size)) {
    ::operator delete(p, size);
    return;
  }
  EntryBlock::of(p)->drop(1);
}

}  // namespace detail

}  // namespace Vek
