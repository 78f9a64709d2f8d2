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
PtrInterface::~PtrInterface() = default;

void* PtrInterface::operator new(std::size_t size) { return VFPtrInterface::operator new(size); }
void PtrInterface::operator delete(void* p, std::size_t size) noexcept {
  VFPtrInterface::operator delete(p, size);
}

// Counted objects are small and short-lived (entries, reactors, snapshots of values), so
// each thread keeps a bounded free list per 16-byte size class in front of the global
// allocator. A block freed on another thread joins that thread's list; the bound keeps
// a list from growing without limit when one thread allocates and another frees. Under
// AddressSanitizer the lists are off, so that every block is checked.
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool poolEnabled = false;
#else
constexpr bool poolEnabled = true;
#endif

constexpr std::size_t granule = 16;
constexpr std::size_t classes = 16;  // blocks up to 256 bytes
constexpr std::size_t listBytes = 64 * 1024;  // per class and thread

struct FreeBlock {
  FreeBlock* next;
};

struct ThreadPool {
  FreeBlock* head[classes];
  std::uint32_t count[classes];
  bool registered;
  bool gone;  // the thread's pool was released; free straight to the allocator
};

thread_local ThreadPool pool __attribute__((tls_model("initial-exec")));

std::size_t classOf(std::size_t size) noexcept { return (size + granule - 1) / granule - 1; }
std::size_t classSize(std::size_t c) noexcept { return (c + 1) * granule; }

// Gives the thread's cached blocks back when the thread ends.
struct PoolRelease {
  ~PoolRelease() {
    for (std::size_t c = 0; c < classes; ++c) {
      while (FreeBlock* b = pool.head[c]) {
        pool.head[c] = b->next;
        ::operator delete(b, classSize(c));
      }
      pool.count[c] = 0;
    }
    pool.gone = true;
  }
};

void registerRelease() {
  static thread_local PoolRelease release;
  (void)release;
  pool.registered = true;
}

}  // namespace

void* VFPtrInterface::operator new(std::size_t size) {
  if (!poolEnabled || size == 0 || size > classes * granule) return ::operator new(size);
  const std::size_t c = classOf(size);
  if (FreeBlock* b = pool.head[c]) {
    pool.head[c] = b->next;
    --pool.count[c];
    return b;
  }
  return ::operator new(classSize(c));
}

void VFPtrInterface::operator delete(void* p, std::size_t size) noexcept {
  if (!p) return;
  if (!poolEnabled || size == 0 || size > classes * granule) {
    ::operator delete(p, size);
    return;
  }
  const std::size_t c = classOf(size);
  if (pool.gone || pool.count[c] * classSize(c) >= listBytes) {
    ::operator delete(p, classSize(c));
    return;
  }
  if (!pool.registered) registerRelease();
  auto* b = static_cast<FreeBlock*>(p);
  b->next = pool.head[c];
  pool.head[c] = b;
  ++pool.count[c];
}

}  // namespace Vek
