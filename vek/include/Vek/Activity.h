// Activities: the framework's deferred-delivery contexts of reactors.
//
// An ActivitySm is the delivery state of one activity. While it defers, a reactor that
// asks its gate (GenericIf::vekOnAttribute) keeps the change for later and queues itself
// here; deliver() then calls handleNotification(config()) on each queued reactor. An
// activity is meant to live as long as the loop it serves: a queued reactor holds a
// reference to its activity and the queue holds one to the reactor until delivery (or
// queueDelAll()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Vek/Entity.h>
#include <Vek/PtrInterface.h>

namespace Vek {

// The configuration of one activity. Objects that deliver notifications through an
// activity name it by a (possibly null) pointer to this.
class VEK_EXPORT ActivityConfig : public VFPtrInterface {
 public:
  ActivityConfig() noexcept = default;
  ~ActivityConfig() override;

  // The framework's descriptor of activity configurations (Registry.h).
  static const VekType* _fwkType();
};

// The delivery state of an activity: whether it defers reports now, and the reactors
// that wait for delivery.
class VEK_EXPORT ActivitySm : public VFPtrInterface {
 public:
  explicit ActivitySm(const Ptr<ActivityConfig>& config = nullptr);
  ActivitySm(const ActivitySm&) = delete;
  ActivitySm& operator=(const ActivitySm&) = delete;
  ~ActivitySm() override;

  // What deliveries pass to handleNotification; may be null.
  ActivityConfig* config() const noexcept { return config_.ptr(); }

  // Reports are deferred while this is set; false in a new activity.
  bool deferring() const noexcept { return deferring_; }
  void deferringIs(bool b) noexcept { deferring_ = b; }
  // Asked by a reactor's gate for each change: true defers it. By default deferring().
  virtual bool defers(const PtrInterface::NotifieeConst& reactor, AttributeId id) const;

  // Queues a reactor for delivery (a reference is kept); null is ignored. A reactor
  // queued twice is delivered twice; its gate queues it once per deferred batch.
  void reactorEnq(const Ptr<PtrInterface::NotifieeConst>& reactor);
  std::size_t queuedReactors() const noexcept { return queue_.size(); }
  // Drops the queue without delivering.
  void queueDelAll() noexcept;

  // Calls handleNotification(config()) on each reactor queued when the call began, in
  // queue order; reactors queued meanwhile wait for the next call, so a delivery always
  // ends. An exception from a reactor propagates, and the reactors after it stay queued
  // at the front. Returns the number of reactors delivered.
  std::size_t deliver();

  // Called by a reactor between the reports of one delivery (GenericIf::redispatch);
  // counts the calls.
  virtual void redispatch(PtrInterface::NotifieeConst& reactor);
  std::uint64_t redispatches() const noexcept { return redispatches_; }

 private:
  Ptr<ActivityConfig> config_;
  std::vector<Ptr<PtrInterface::NotifieeConst>> queue_;
  std::uint64_t redispatches_ = 0;
  bool deferring_ = false;
};

}  // namespace Vek
