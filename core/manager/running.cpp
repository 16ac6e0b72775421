/*
 * Holds the running downloads by id behind one mutex and lets other code watch, cancel and await
 * them. Cancelling only signals a task's token; its entry stays, and counts as running, until
 * remove() takes it out. remove() also reports whether a restart was asked for meanwhile and wakes
 * the coroutines that wait for an entry, or the whole table, to go.
 */
#include "core/manager/running.hpp"

namespace orvane::core {

std::uint64_t saturating_u64(double value) {
  if (!(value > 0.0)) return 0;  // negative and NaN
  // As a double this constant rounds to 2^64, so anything that reaches the cast below fits.
  // Without the check the cast would be undefined; 1536.9 simply becomes 1536.
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

// Takes no lock itself: the caller must hold mutex_ and must not keep the pointer after releasing
// it, since remove() may erase the entry.
const RunningTask* RunningTable::find(const std::string& id) const {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

bool RunningTable::add(const std::string& id, RunningTask task) {
  std::lock_guard lock(mutex_);
  // An id already present keeps its existing task and the call returns false.
  return tasks_.emplace(id, std::move(task)).second;
}

bool RunningTable::remove(const std::string& id) {
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    again = it->second.start_again;
    tasks_.erase(it);
  }
  // Sent after the lock is released, because the waiters' conditions call contains() or size(),
  // which lock it again.
  removed_.notify_all();
  return again;
}

bool RunningTable::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return tasks_.contains(id);
}

std::size_t RunningTable::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

std::vector<std::string> RunningTable::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) ids.push_back(id);
  return ids;
}

std::uint32_t RunningTable::count_in_queue(std::int64_t queue_id) const {
  std::lock_guard lock(mutex_);
  std::uint32_t n = 0;
  // Each match adds 1. Cancelled tasks count too until they are removed, so their slots are not
  // refilled early.
  for (const auto& [id, task] : tasks_) n += task.queue_id == queue_id;
  return n;
}

std::optional<LiveProgress> RunningTable::progress(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto* task = find(id);
  if (!task) return std::nullopt;
  return LiveProgress{task->progress->downloaded.load(), task->progress->size.load()};
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> RunningTable::stats(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto* task = find(id);
  if (!task) return std::nullopt;
  return std::pair{saturating_u64(task->speed), task->progress->connections.load()};
}

bool RunningTable::runs_with(const std::string& id, const TaskProgress* progress) const {
  std::lock_guard lock(mutex_);
  const auto* task = find(id);
  // Compares the progress object's address, which tells this run from a later one under the same
  // id.
  return task && task->progress.get() == progress;
}

bool RunningTable::from_queue(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto* task = find(id);
  return task && task->from_queue;
}

bool RunningTable::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  it->second.cancel.cancel();
  // A cancel withdraws an earlier request to start again, so the latest wish wins.
  it->second.start_again = false;
  return true;
}

void RunningTable::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, task] : tasks_) task.cancel.cancel();
}

void RunningTable::cancel_queue(std::int64_t queue_id, const std::function<void(const std::string&)>& before) {
  std::lock_guard lock(mutex_);
  for (auto& [id, task] : tasks_) {
    if (task.queue_id != queue_id) continue;
    // Runs with mutex_ held, so the callback must not call back into this table. It comes before
    // the cancel so that whatever it records is in place when the task ends.
    before(id);
    task.cancel.cancel();
    task.start_again = false;
  }
}

bool RunningTable::start_when_stopped(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  // Only a task that is already stopping gets the restart mark; one still running needs none. True
  // means the id is in the table, false that there is no run to wait for.
  if (it->second.cancel.is_cancelled()) it->second.start_again = true;
  return true;
}

bool RunningTable::set_rate(const std::string& id, std::uint64_t rate) {
  std::lock_guard lock(mutex_);
  const auto* task = find(id);
  if (!task) return false;
  task->limiter->set_rate(rate);
  return true;
}

void RunningTable::mark_ended(const std::string& id) {
  std::lock_guard lock(mutex_);
  // The entry stays and still counts in size() and contains(); only for_each passes over it.
  if (auto it = tasks_.find(id); it != tasks_.end()) it->second.ended = true;
}

void RunningTable::for_each(const std::function<void(const std::string&, RunningTask&)>& f) {
  std::lock_guard lock(mutex_);
  for (auto& [id, task] : tasks_) {
    // The callback may change the task in place but runs under the lock, so it must not use the
    // table's other methods.
    if (!task.ended) f(id, task);
  }
}

// The id is taken by value so that it lives in the coroutine frame; the condition refers to it
// across suspensions, when a caller's string could be gone.
boost::asio::awaitable<bool> RunningTable::wait_gone(std::string id, Timers& timers, Timers::Clock::time_point deadline,
                                                     CancellationToken token) {
  co_return co_await removed_.wait_until([this, &id] { return !contains(id); }, timers, deadline, std::move(token));
}

boost::asio::awaitable<bool> RunningTable::wait_empty(Timers& timers, Timers::Clock::time_point deadline,
                                                      CancellationToken token) {
  co_return co_await removed_.wait_until([this] { return size() == 0; }, timers, deadline, std::move(token));
}

}  // namespace orvane::core
