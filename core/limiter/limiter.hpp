#pragma once
// A byte rate for transfers, kept as the time the bytes taken so far are paid off: a caller takes
// its bytes first and then waits until then. Idle time earns at most one grain (an eighth of a
// second) of credit, so a limit set long before a start gives no burst; the time a waiter wakes
// up late is not idle and is credited in full (up to a second), so a slow timer costs no rate.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"

namespace orvane::core {

// The limiter's grain: the most credit idle time earns, and the most bytes a limited transfer
// takes at a time (see transfer/worker.hpp).
inline constexpr std::uint64_t kLimitGrainsPerSecond = 8;

class Limiter {
 public:
  using Clock = Timers::Clock;

  // 0 bytes per second is no limit. The bucket starts empty now; its time is that of `timers`, so
  // a limit holds in the engine's own time, scaled or virtual in tests.
  Limiter(std::shared_ptr<Timers> timers, std::uint64_t rate);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }
  // Seen by every acquisition that starts afterwards; waits already computed stand.
  void set_rate(std::uint64_t rate) { rate_.store(rate, std::memory_order_relaxed); }

  // Takes `bytes` at `now` and gives how long the caller must wait before going on.
  Clock::duration reserve(std::uint64_t bytes, Clock::time_point now);
  // A waiter's wait ended at `now`: the time since its due moment was the timer's, not idle.
  void resumed(Clock::time_point now);

  // Takes `bytes` and waits off any debt. False when `token` was cancelled during the wait; the
  // bytes stay taken.
  boost::asio::awaitable<bool> acquire(std::uint64_t bytes, CancellationToken token);

 private:
  std::shared_ptr<Timers> timers_;
  std::atomic<std::uint64_t> rate_;
  std::mutex mutex_;
  Clock::time_point paid_until_;  // when every byte taken so far has passed at the rate
  Clock::time_point resumed_;     // the latest end of a wait
};

}  // namespace orvane::core
