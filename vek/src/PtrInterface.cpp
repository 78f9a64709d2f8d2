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
// and the uncut part of its current slab. One slab serves every class, so that blocks
// made one after the other (a key, then its entry) lie side by side.
struct SlabState {
  void* spare[AllocPool::classes];
  char* cut;
  char* end;
};
constinit thread_local SlabState slabState = {};

// A block of class c cut from the thread's slab, or from a new one. A size that is a
// multiple of 16 is cut at a multiple of 16 (slabs are 16-aligned), as the global
// allocator would align it.
char* cutBlock(std::size_t c) {
  const std::size_t size = AllocPool::classSize(c);
  const std::size_t align = size % 16 == 0 ? 16 : 8;
  char* b = slabState.cut;
  if (b) b += (align - reinterpret_cast<std::uintptr_t>(b) % align) % align;
  if (!b || b + size > slabState.end) {
    b = static_cast<char*>(::operator new(AllocPool::slabBytes));
    slabTotal.fetch_add(AllocPool::slabBytes, std::memory_order_relaxed);
    slabState.end = b + AllocPool::slabBytes;
  }
  slabState.cut = b + size;
  return b;
}

// The uncut part of the thread's slab, cut into blocks of the smallest class, as a list
// (null when too little is left).
void* cutRest() noexcept {
  constexpr std::size_t size = AllocPool::minBlock;
  void* list = nullptr;
  char* b = slabState.cut;
  if (b) b += (size - reinterpret_cast<std::uintptr_t>(b) % size) % size;
  for (; b && b + size <= slabState.end; b += size) {
    nextBlock(b) = list;
    list = b;
  }
  slabState.cut = slabState.end = nullptr;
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
      pool.count[c] = 0;
    }
    if (void* list = cutRest()) pushShared(0, list);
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
  // The thread's slab was given away: a new one is cut whole into blocks of the class,
  // and all but the first go to the shared stack.
  const std::size_t size = AllocPool::classSize(c);
  char* slab = static_cast<char*>(::operator new(AllocPool::slabBytes));
  slabTotal.fetch_add(AllocPool::slabBytes, std::memory_order_relaxed);
  void* rest = nullptr;
  for (char* b = slab + size; b + size <= slab + AllocPool::slabBytes; b += size) {
    nextBlock(b) = rest;
    rest = b;
  }
  if (rest) pushShared(c, rest);
  return slab;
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
  --pool.count[c];
  return cutBlock(c);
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
