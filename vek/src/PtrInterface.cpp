#include <Vek/PtrInterface.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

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

// A list of free blocks links them through their first word. On the shared stack, the
// head block of each list links to the next list through its second word.
void*& nextBlock(void* b) noexcept { return static_cast<void**>(b)[0]; }
void*& nextList(void* b) noexcept { return static_cast<void**>(b)[1]; }

// Per class: the lists that no thread holds. Pushed with compare-and-swap and taken
// whole with an exchange, so that no pop can see a recycled top (no ABA).
std::atomic<void*> sharedLists[AllocPool::classes];
std::atomic<std::size_t> slabTotal{0};

void pushShared(std::size_t c, void* list) noexcept {
  void* top = sharedLists[c].load(std::memory_order_relaxed);
  do {
    nextList(list) = top;
  } while (!sharedLists[c].compare_exchange_weak(top, list, std::memory_order_release,
                                                 std::memory_order_relaxed));
}

void* takeShared(std::size_t c) noexcept {
  if (!sharedLists[c].load(std::memory_order_relaxed)) return nullptr;
  return sharedLists[c].exchange(nullptr, std::memory_order_acquire);
}

// The slow-path state of a thread: lists taken from the shared stack but not yet used,
// and the uncut part of the current slab of each class.
struct SlabState {
  void* spare[AllocPool::classes];
  char* cut[AllocPool::classes];
  char* end[AllocPool::classes];
};
constinit thread_local SlabState slabState = {};

char* newSlab(std::size_t c) {
  const std::size_t size = AllocPool::classSize(c);
  char* slab = static_cast<char*>(::operator new(AllocPool::slabBytes));
  slabTotal.fetch_add(AllocPool::slabBytes, std::memory_order_relaxed);
  slabState.cut[c] = slab;
  slabState.end[c] = slab + AllocPool::slabBytes / size * size;
  return slab;
}

// The uncut part of a thread's slab of class c, as a list (null when none is left).
void* cutRest(std::size_t c) noexcept {
  const std::size_t size = AllocPool::classSize(c);
  void* list = nullptr;
  for (char* b = slabState.cut[c]; b && b + size <= slabState.end[c]; b += size) {
    nextBlock(b) = list;
    list = b;
  }
  slabState.cut[c] = slabState.end[c] = nullptr;
  return list;
}

// Gives the thread's blocks to the shared stacks when the thread ends.
struct PoolRelease {
  ~PoolRelease() {
    AllocPool& pool = allocPool;
    pool.registered = false;
    pool.gone = true;
    for (std::size_t c = 0; c < AllocPool::classes; ++c) {
      if (void* list = std::exchange(pool.head[c], nullptr)) pushShared(c, list);
      for (void* list = slabState.spare[c]; list;) {
        void* following = nextList(list);
        pushShared(c, list);
        list = following;
      }
      slabState.spare[c] = nullptr;
      if (void* list = cutRest(c)) pushShared(c, list);
      pool.count[c] = 0;
    }
  }
};

void arrangeRelease() {
  AllocPool& pool = allocPool;
  if (pool.registered || pool.gone) return;
  static thread_local PoolRelease release;
  (void)release;
  pool.registered = true;
}

bool pooled(std::size_t size) noexcept { return allocPoolEnabled && AllocPool::fits(size); }

// A block for a thread whose lists were released: from the shared stack, else from a
// slab whose other blocks go to the shared stack at once.
void* allocAfterRelease(std::size_t c) {
  if (void* lists = takeShared(c)) {
    void* b = lists;
    void* following = nextList(lists);
    if (void* rest = nextBlock(b)) pushShared(c, rest);
    while (following) {
      void* list = following;
      following = nextList(list);
      pushShared(c, list);
    }
    return b;
  }
  char* b = newSlab(c);
  slabState.cut[c] += AllocPool::classSize(c);
  if (void* rest = cutRest(c)) pushShared(c, rest);
  return b;
}

}  // namespace

void* allocSlow(std::size_t size) {
  if (!pooled(size)) return ::operator new(size);
  const std::size_t c = AllocPool::classOf(size);
  AllocPool& pool = allocPool;
  if (pool.gone) return allocAfterRelease(c);
  arrangeRelease();
  void* list = slabState.spare[c];
  if (list) {
    slabState.spare[c] = nextList(list);
  } else if ((list = takeShared(c))) {
    slabState.spare[c] = nextList(list);
  }
  if (list) {
    pool.head[c] = nextBlock(list);
    pool.count[c] = -1;
    return list;
  }
  const std::size_t blockSize = AllocPool::classSize(c);
  char* b = slabState.cut[c];
  if (!b || b + blockSize > slabState.end[c]) b = newSlab(c);
  slabState.cut[c] = b + blockSize;
  --pool.count[c];
  return b;
}

void freeSlow(void* p, std::size_t size) noexcept {
  if (!p) return;
  if (!pooled(size)) {
    ::operator delete(p, size);
    return;
  }
  const std::size_t c = AllocPool::classOf(size);
  AllocPool& pool = allocPool;
  if (pool.gone) {
    nextBlock(p) = nullptr;
    pushShared(c, p);
    return;
  }
  if (!pool.registered) {
    arrangeRelease();
  } else {
    // The list is at its bound: it goes whole to the shared stack.
    pushShared(c, std::exchange(pool.head[c], nullptr));
    pool.count[c] = 0;
  }
  nextBlock(p) = pool.head[c];
  pool.head[c] = p;
  ++pool.count[c];
}

std::size_t slabBytesTaken() noexcept { return slabTotal.load(std::memory_order_relaxed); }

}  // namespace detail

}  // namespace Vek
