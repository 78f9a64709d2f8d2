// Counted objects: one 32-bit word holds the reference count and the object's flags.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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
  void newRef(bool atomic) const noexcept;
  void deleteRef(bool atomic) const noexcept;
  Word references(bool atomic) const noexcept {
    return (atomic ? std::atomic_ref<Word>(word_).load(std::memory_order_acquire) : word_) &
           countMask;
  }

  bool hasNotificationActive() const noexcept { return load() & notificationActiveBit; }
  bool isNondestructing() const noexcept { return load() & nondestructingBit; }
  bool vekMarkedForDeletion() const noexcept { return load() & markedForDeletionBit; }
  void vekMarkedForDeletionIs(bool b) noexcept { flagIs(markedForDeletionBit, b); }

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
