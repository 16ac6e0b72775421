#pragma once
// Waits on shared state without polling: waiters for a condition that every change of the state
// wakes, a count of work that can be awaited to reach zero, and a signal kept for its one waiter.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"

namespace orvane::core {

// The parked waiters of one piece of state. The owner calls `notify_all` after each change (outside
// its own lock); each waiter then checks its condition again, so none misses a change.
class ConditionWaiters {
 public:
  using Wake = decltype(std::declval<Timers&>().wakeup_at(std::declval<const boost::asio::any_io_executor&>(),
                                                          Timers::Clock::time_point{}));

  void notify_all();
  // Waits until `holds()` is true, `deadline` on `timers`, or the cancellation of `token`; gives
  // `holds()` as it is at the end. `holds` takes the owner's lock itself.
  boost::asio::awaitable<bool> wait_until(std::function<bool()> holds, Timers& timers,
                                          Timers::Clock::time_point deadline, CancellationToken token);

 private:
  void park(const Wake& wake);
  void unpark(const Wake& wake);

  std::mutex mutex_;
  // Weak: a wait whose frame goes with its io_context (the engine's last moments) leaves no timer
  // behind for a longer-lived owner, such as a process-wide count, to destroy later.
  std::vector<std::weak_ptr<typename Wake::element_type>> parked_;
};

// Pieces of work in progress; waiters are woken when the count comes back to zero.
class WorkCount {
 public:
  void add() { count_.fetch_add(1); }
  void done();
  std::size_t value() const { return count_.load(); }
  // Waits until the count is zero, `deadline` or the cancellation of `token`; true when zero.
  boost::asio::awaitable<bool> wait_zero(Timers& timers, Timers::Clock::time_point deadline, CancellationToken token);

 private:
  std::atomic<std::size_t> count_{0};
  ConditionWaiters waiters_;
};

// Counts one piece of work for as long as it lives.
class CountedWork {
 public:
  explicit CountedWork(WorkCount& count) : count_(count) { count_.add(); }
  CountedWork(const CountedWork&) = delete;
  CountedWork& operator=(const CountedWork&) = delete;
  ~CountedWork() { count_.done(); }

 private:
  WorkCount& count_;
};

// An auto-reset signal for one waiter: a notification while nobody waits is kept for the next wait,
// and a wait takes it.
class AutoResetSignal {
 public:
  void notify();
  // Waits until notified, `deadline`, or the cancellation of `token`.
  boost::asio::awaitable<void> wait(Timers& timers, Timers::Clock::time_point deadline, CancellationToken token);

 private:
  std::mutex mutex_;
  bool stored_ = false;
  ConditionWaiters::Wake waiter_;
};

}  // namespace orvane::core
