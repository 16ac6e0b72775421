/*
 * Implements waiting on a clock that may be real, sped up or moved by hand. The sleep is written
 * once on top of `wakeup_at`, so a clock only decides how its one-shot event gets fired: by a
 * deadline handed to the event, or by a later `advance`. Cancellation fires that same event early.
 */
#include "async/timers.hpp"

#include <algorithm>

namespace orvane::core {

boost::asio::awaitable<bool> Timers::sleep_until(Clock::time_point deadline, CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  auto wakeup = wakeup_at(co_await boost::asio::this_coro::executor, deadline);
  auto reg = token.on_cancel([wakeup] { wakeup->notify(); });
  co_await wakeup->wait();
  // The event does not tell who fired it, so the token is asked; a cancellation that arrives
  // together with the deadline counts as cancelled.
  co_return !token.is_cancelled();
}

std::int64_t SteadyTimers::unix_millis() const {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms > 0 ? ms : 0;
}

std::shared_ptr<detail::OneShotEvent> SteadyTimers::wakeup_at(const boost::asio::any_io_executor& ex,
                                                              Clock::time_point deadline) {
  return std::make_shared<detail::OneShotEvent>(ex, deadline);
}

Timers& timers_or_steady(const std::shared_ptr<Timers>& timers) {
  static SteadyTimers steady;
  return timers ? *timers : steady;
}

Timers::Clock::time_point deadline_after(const Timers& timers, Timers::Clock::duration limit) {
  const auto now = timers.now();
  // Compares with the room left before adding, since the sum itself could overflow: a limit of
  // `duration::max()` gives `time_point::max()`.
  if (limit >= Timers::Clock::time_point::max() - now) return Timers::Clock::time_point::max();
  return now + limit;
}

// A factor of 0 becomes 1, as `wakeup_at` divides by it.
ScaledTimers::ScaledTimers(std::uint32_t factor) : factor_(std::max<std::uint32_t>(factor, 1)), origin_(Clock::now()) {}

// With factor 10, 2 real seconds after `origin_` read as 20.
Timers::Clock::time_point ScaledTimers::now() const { return origin_ + (Clock::now() - origin_) * factor_; }

std::int64_t ScaledTimers::unix_millis() const { return SteadyTimers().unix_millis(); }

std::shared_ptr<detail::OneShotEvent> ScaledTimers::wakeup_at(const boost::asio::any_io_executor& ex,
                                                              Clock::time_point deadline) {
  // Far deadlines (time_point::max) must not overflow on the way back to real time.
  const auto real = deadline <= origin_ ? deadline : origin_ + (deadline - origin_) / factor_;
  // The inverse of `now()`: with factor 10, a deadline 30 s past `origin_` is 3 s of real time
  // past it.
  return std::make_shared<detail::OneShotEvent>(ex, real);
}

ManualTimers::ManualTimers(std::int64_t unix_start_ms)
    : now_(Clock::time_point{} + std::chrono::hours(1)), unix_start_ms_(unix_start_ms), start_(now_) {}

Timers::Clock::time_point ManualTimers::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::int64_t ManualTimers::unix_millis() const {
  std::lock_guard lock(mutex_);
  return unix_start_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count();
}

std::shared_ptr<detail::OneShotEvent> ManualTimers::wakeup_at(const boost::asio::any_io_executor& ex,
                                                              Clock::time_point deadline) {
  // Made without a deadline, so real time never fires it.
  auto wakeup = std::make_shared<detail::OneShotEvent>(ex);
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    // Checked and queued under one lock, so no `advance` can slip in between and leave a passed
    // deadline in the queue.
    due = deadline <= now_;
    if (!due) entries_.push_back({deadline, wakeup});
  }
  if (due) wakeup->notify();
  return wakeup;
}

void ManualTimers::advance(Clock::duration by) {
  std::vector<std::shared_ptr<detail::OneShotEvent>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    std::erase_if(entries_, [&](const Entry& e) {
      // Nobody holds this event any more, so its entry is dropped whatever its deadline.
      if (e.wakeup.expired()) return true;
      if (e.deadline > now_) return false;
      if (auto w = e.wakeup.lock()) due.push_back(std::move(w));
      return true;
    });
  }
  // Notified after unlocking, so the lock is not held while waiters are woken.
  for (const auto& w : due) w->notify();
}

std::size_t ManualTimers::pending() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.wakeup.expired(); }));
}

}  // namespace orvane::core
