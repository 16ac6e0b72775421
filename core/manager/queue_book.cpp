/*
 * Guards a few sets and maps with one mutex that each method holds for its whole body. No method
 * runs a callback under that lock, so the class can be entered from code that already holds
 * another lock, as ManagerCore::stop_queue does through RunningTable::cancel_queue. Marks are set
 * by one call and consumed by the matching take call.
 */
#include "core/manager/queue_book.hpp"

namespace orvane::core {

void QueueBook::set_started(std::int64_t queue_id, bool started) {
  std::lock_guard lock(mutex_);
  if (started) {
    started_.insert(queue_id);
  } else {
    started_.erase(queue_id);
  }
}

bool QueueBook::started(std::int64_t queue_id) const {
  std::lock_guard lock(mutex_);
  return started_.contains(queue_id);
}

std::set<std::int64_t> QueueBook::started_queues() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void QueueBook::requeue_on_stop(const std::string& id) {
  std::lock_guard lock(mutex_);
  requeue_on_stop_.insert(id);
}

bool QueueBook::take_requeue_on_stop(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Test and removal are one step under the lock, so two callers cannot both consume the same
  // mark.
  return requeue_on_stop_.erase(id) > 0;
}

bool QueueBook::count_requeue(const std::string& id, std::uint32_t limit) {
  std::lock_guard lock(mutex_);
  // A new id starts at 0. With a limit of 3, three calls return true; the fourth erases the entry
  // and returns false, and a fifth counts from 1 again.
  auto& count = requeue_counts_[id];
  if (count >= limit) {
    requeue_counts_.erase(id);
    return false;
  }
  ++count;
  return true;
}

void QueueBook::clear_requeues(const std::string& id) {
  std::lock_guard lock(mutex_);
  requeue_counts_.erase(id);
}

void QueueBook::mark_restart_overwrite(const std::string& id) {
  std::lock_guard lock(mutex_);
  restart_overwrite_.insert(id);
}

bool QueueBook::take_restart_overwrite(const std::string& id) {
  std::lock_guard lock(mutex_);
  return restart_overwrite_.erase(id) > 0;
}

void QueueBook::set_cookies(const std::string& id, std::string cookies) {
  std::lock_guard lock(mutex_);
  cookies_.insert_or_assign(id, std::move(cookies));
}

std::optional<std::string> QueueBook::cookies(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = cookies_.find(id);
  if (it == cookies_.end()) return std::nullopt;
  return it->second;
}

void QueueBook::forget_cookies(const std::string& id) {
  std::lock_guard lock(mutex_);
  cookies_.erase(id);
}

}  // namespace orvane::core
