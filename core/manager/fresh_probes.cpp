/*
 * Holds probe results for the start that follows an add, and the queue of probes still waiting,
 * all under one mutex. When push returns true the caller starts a worker, which calls next until
 * it gets none.
 */
#include "core/manager/fresh_probes.hpp"

#include <utility>

namespace orvane::core {

void FreshProbes::put(const std::string& id, MirrorProbe found) {
  std::lock_guard lock(mutex_);
  by_id_.insert_or_assign(id, std::move(found));
}

std::optional<MirrorProbe> FreshProbes::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  auto found = std::move(it->second);
  by_id_.erase(it);
  return found;
}

bool FreshProbes::push(WaitingProbe probe) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(probe));
  // At the cap the probe is queued all the same and left to a running worker: with 64 at work, the
  // next push returns false.
  if (workers_ >= kProbeTasksAtOnce) return false;
  ++workers_;
  return true;
}

std::optional<WaitingProbe> FreshProbes::next() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    // The empty check and the count share one lock with push, so no probe is left to a worker that
    // has just decided to end.
    --workers_;
    return std::nullopt;
  }
  auto probe = std::move(waiting_.front());
  waiting_.pop_front();
  return probe;
}

bool FreshProbes::drained() {
  std::lock_guard lock(mutex_);
  return workers_ == 0 && waiting_.empty();
}

}  // namespace orvane::core
