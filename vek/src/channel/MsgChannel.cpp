/*
 * Counts the live entries of a constrainer and records, for each thread, the id and parent now
 * being deserialized. Each anchor links itself in front of the previous one and puts that one back
 * when destroyed, so anchors must end in reverse order, on the thread that made them.
 */
#include <Vek/Channel/MsgChannel.h>

namespace Vek::MsgChannel {

namespace {
thread_local DeserializingEidAnchor* anchorTop = nullptr;
}  // namespace

Constrainer::Constrainer() noexcept = default;
Constrainer::~Constrainer() = default;

Ptr<Constrainer::VekEntry> Constrainer::entryNew() { return make<VekEntry>(this); }

Constrainer::VekEntry::VekEntry(Constrainer* owner) noexcept : owner_(owner) {
  if (owner) ++owner->entries_;
}

Constrainer::VekEntry::~VekEntry() {
  if (owner_) --owner_->entries_;
}

DeserializingEidAnchor::DeserializingEidAnchor(EntityId id, Entity* parent) noexcept
    : id_(id), parent_(parent), outer_(anchorTop) {
  anchorTop = this;
}

DeserializingEidAnchor::~DeserializingEidAnchor() { anchorTop = outer_; }

EntityId DeserializingEidAnchor::deserializingEid() noexcept {
  return anchorTop ? anchorTop->id_ : 0;
}

Entity* DeserializingEidAnchor::deserializingParent() noexcept {
  return anchorTop ? anchorTop->parent_ : nullptr;
}

}  // namespace Vek::MsgChannel
