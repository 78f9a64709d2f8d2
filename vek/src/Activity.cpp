/*
 * Holds reactors back while notifications are deferred and runs them later in queue order. Each
 * queue slot keeps its reactor alive through a counted reference. Delivery works on a batch
 * swapped out of the queue, so a reactor queued by a running handler waits for the next call.
 */
#include <Vek/Activity.h>

#include <iterator>
#include <utility>

namespace Vek {

ActivitySm::ActivitySm(const Ptr<ActivityConfig>& config) : config_(config) {}

ActivitySm::~ActivitySm() = default;

bool ActivitySm::defers(const PtrInterface::NotifieeConst&, AttributeId) const {
  return deferring_;
}

void ActivitySm::reactorEnq(const Ptr<PtrInterface::NotifieeConst>& reactor) {
  if (reactor) queue_.push_back(reactor);
}

// Emptied by swap, so a reactor destroyed here already sees an empty queue.
void ActivitySm::queueDelAll() noexcept {
  std::vector<Ptr<PtrInterface::NotifieeConst>> gone;
  gone.swap(queue_);
}

std::size_t ActivitySm::deliver() {
  std::vector<Ptr<PtrInterface::NotifieeConst>> batch;
  batch.swap(queue_);
  std::size_t i = 0;
  try {
    for (; i < batch.size(); ++i) batch[i]->handleNotification(config_.ptr());
  } catch (...) {
    // The reactors not yet delivered go back to the front, ahead of those queued since.
    queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin() + i + 1),
                  std::make_move_iterator(batch.end()));
    throw;
  }
  return batch.size();
}

void ActivitySm::redispatch(PtrInterface::NotifieeConst&) { ++redispatches_; }

}  // namespace Vek
