// The message channel's constrainer and the record of which entity is being received.
//
// Every stream adapter may carry an entry of its connection's constrainer. Received data
// sets the entry's mode: 1 after a reference, a child or a text was applied (the channel
// then holds data that depends on other entities), 3 after a sync mode was received.
// While a child announcement is applied, a DeserializingEidAnchor tells the channel which
// entity id is being created under which parent.
#pragma once

#include <cstdint>
#include <vector>

#include <Vek/Entity.h>
#include <Vek/Export.h>
#include <Vek/Ptr.h>
#include <Vek/Types.h>

namespace Vek::MsgChannel {

class VEK_EXPORT Constrainer : public VFPtrInterface {
 public:
  class VekEntry;

  Constrainer() noexcept;
  ~Constrainer() override;

  // A new entry of this constrainer, in mode 0.
  Ptr<VekEntry> entryNew();
  std::size_t entries() const noexcept { return entries_; }

 private:
  friend class VekEntry;
  std::size_t entries_ = 0;
};

class VEK_EXPORT Constrainer::VekEntry : public VFPtrInterface {
 public:
  static constexpr std::uint32_t dataMode = 1;
  static constexpr std::uint32_t syncMode = 3;

  explicit VekEntry(Constrainer* owner = nullptr) noexcept;
  ~VekEntry() override;

  std::uint32_t mode() const noexcept { return mode_; }
  void modeIs(std::uint32_t m) noexcept {
    mode_ = m;
    ++modeChanges_;
  }
  // Calls of modeIs so far.
  std::uint64_t modeChanges() const noexcept { return modeChanges_; }

 private:
  Ptr<Constrainer> owner_;
  std::uint64_t modeChanges_ = 0;
  std::uint32_t mode_ = 0;
};

// Sets the entity id and parent being received for its life, per thread, and puts the
// previous ones back when it ends.
class VEK_EXPORT DeserializingEidAnchor {
 public:
  DeserializingEidAnchor(EntityId id, Entity* parent) noexcept;
  ~DeserializingEidAnchor();
  DeserializingEidAnchor(const DeserializingEidAnchor&) = delete;
  DeserializingEidAnchor& operator=(const DeserializingEidAnchor&) = delete;

  // The innermost anchor's values in this thread: 0 and null outside any anchor.
  static EntityId deserializingEid() noexcept;
  static Entity* deserializingParent() noexcept;

 private:
  EntityId id_;
  Entity* parent_;
  DeserializingEidAnchor* outer_;
};

}  // namespace Vek::MsgChannel
