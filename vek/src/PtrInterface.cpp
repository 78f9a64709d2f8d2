#include <Vek/PtrInterface.h>

#include <cstdint>
#include <new>

namespace Vek {

bool VFPtrInterface::enableThreadSafePointers = false;

namespace {
// Count given to an object while it is destroyed, so that references taken and dropped
// by code that its destructor runs never reach zero again.
constexpr PtrInterface::Word destroyingCount = 1u << 28;
}  // namespace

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

}  // namespace detail

}  // namespace Vek
