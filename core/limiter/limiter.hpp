#pragma once
// A token bucket that holds transfers to a byte rate. The bucket holds at most one second of
// tokens and may go into debt: a caller takes its bytes first and then waits the debt off.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/async/asio.hpp"
#include "core/async/cancel.hpp"
#include "core/async/timers.hpp"

namespace orvane::core {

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

  // Takes `bytes` and waits off any debt. False when `token` was cancelled during the wait; the
  // bytes stay taken.
  boost::asio::awaitable<bool> acquire(std::uint64_t bytes, CancellationToken token);

 private:
  std::shared_ptr<Timers> timers_;
  std::atomic<std::uint64_t> rate_;
  std::mutex mutex_;
  double tokens_ = 0.0;
  Clock::time_point last_;
};

}  // namespace orvane::core
