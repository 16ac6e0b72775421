/*
 * Hands out the shared limiters and the connection semaphore. The mutex guards the queue map and
 * the current semaphore; the global limiter is set once in the constructor, so it is read without
 * the lock.
 */
#include "core/manager/limiters.hpp"

namespace orvane::core {

// The global limiter is built from the member, not the moved-from parameter; this needs `timers_`
// declared before `global_`.
Limiters::Limiters(std::shared_ptr<Timers> timers)
    : timers_(std::move(timers)), global_(std::make_shared<Limiter>(timers_, 0)) {}

std::shared_ptr<Limiter> Limiters::queue(std::int64_t queue_id) {
  std::lock_guard lock(mutex_);
  auto& limiter = queues_[queue_id];
  if (!limiter) limiter = std::make_shared<Limiter>(timers_, 0);
  return limiter;
}

std::shared_ptr<AsyncSemaphore> Limiters::connections(std::uint64_t permits) {
  std::lock_guard lock(mutex_);
  // The pointer test matters for a first call with 0 permits, which equals the pair's initial
  // count.
  if (!connections_.second || permits != connections_.first) {
    connections_ = {permits, std::make_shared<AsyncSemaphore>(permits)};
  }
  return connections_.second;
}

}  // namespace orvane::core
