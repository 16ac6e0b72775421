#pragma once
// The clock and timers of the engine's periodic loops, behind one seam so that tests run the loops
// in virtual time. `SteadyTimers` is the real thing; `ManualTimers` moves only when told to.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "async/one_shot_event.hpp"

namespace orvane::core {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Timers() = default;
  virtual Clock::time_point now() const = 0;
  // Milliseconds since 1970 (0 for a clock set before it).
  virtual std::int64_t unix_millis() const = 0;
  std::int64_t unix_seconds() const { return unix_millis() / 1000; }
  // A one-shot wake-up that fires at `deadline` by itself; anyone may fire it earlier.
  virtual std::shared_ptr<detail::OneShotEvent> wakeup_at(const boost::asio::any_io_executor& ex,
                                                          Clock::time_point deadline) = 0;

  // Waits until `deadline` or the cancellation of `token`; false when cancelled.
  boost::asio::awaitable<bool> sleep_until(Clock::time_point deadline, CancellationToken token);
};

class SteadyTimers final : public Timers {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  std::int64_t unix_millis() const override;
  std::shared_ptr<detail::OneShotEvent> wakeup_at(const boost::asio::any_io_executor& ex,
                                                  Clock::time_point deadline) override;
};

// `timers`, or the steady clock for a caller given none.
Timers& timers_or_steady(const std::shared_ptr<Timers>& timers);
// `timers.now() + limit`, or the far future when that would overflow.
Timers::Clock::time_point deadline_after(const Timers& timers, Timers::Clock::duration limit);

// Steady time that passes `factor` times faster than the real one (wall-clock time stays real), so
// end-to-end tests of a real engine process can wait out back-offs of seconds quickly.
class ScaledTimers final : public Timers {
 public:
  explicit ScaledTimers(std::uint32_t factor);

  Clock::time_point now() const override;
  std::int64_t unix_millis() const override;
  std::shared_ptr<detail::OneShotEvent> wakeup_at(const boost::asio::any_io_executor& ex,
                                                  Clock::time_point deadline) override;

 private:
  std::uint32_t factor_;
  Clock::time_point origin_;
};

// Starts at an arbitrary instant and at the given Unix time; `advance` fires every wake-up whose
// deadline it reaches. The awaiting coroutines resume when their io_context runs next.
class ManualTimers final : public Timers {
 public:
  explicit ManualTimers(std::int64_t unix_start_ms = 1'700'000'000'000);

  Clock::time_point now() const override;
  std::int64_t unix_millis() const override;
  std::shared_ptr<detail::OneShotEvent> wakeup_at(const boost::asio::any_io_executor& ex,
                                                  Clock::time_point deadline) override;

  void advance(Clock::duration by);
  // Wake-ups handed out and not yet fired or released.
  std::size_t pending() const;

 private:
  struct Entry {
    Clock::time_point deadline;
    std::weak_ptr<detail::OneShotEvent> wakeup;
  };

  mutable std::mutex mutex_;
  Clock::time_point now_;
  std::int64_t unix_start_ms_;
  Clock::time_point start_;
  std::vector<Entry> entries_;
};

}  // namespace orvane::core
