#include <Vek/PtrInterface.h>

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

void* VFPtrInterface::operator new(std::size_t size) { return ::operator new(size); }
void VFPtrInterface::operator delete(void* p, std::size_t size) noexcept {
  ::operator delete(p, size);
}

}  // namespace Vek
