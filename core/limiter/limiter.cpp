#include "core/limiter/limiter.hpp"

#include <algorithm>

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

constexpr Limiter::Clock::duration kGrain = std::chrono::duration_cast<Limiter::Clock::duration>(1s) /
                                            kLimitGrainsPerSecond;
// A wake-up later than this is a stalled engine, not a slow timer: the rest is not made up.
constexpr Limiter::Clock::duration kMostLateCredit = 1s;

}  // namespace

Limiter::Limiter(std::shared_ptr<Timers> timers, std::uint64_t rate)
    : timers_(std::move(timers)), rate_(rate), paid_until_(timers_->now()), resumed_(paid_until_) {}

Limiter::Clock::duration Limiter::reserve(std::uint64_t bytes, Clock::time_point now) {
  const auto rate = static_cast<double>(this->rate());
  if (rate == 0.0) return Clock::duration::zero();
  const auto cost = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes / rate));
  std::lock_guard lock(mutex_);
  // A waiter that woke after the debt was paid lost that time to its timer; the rest since is idle.
  const auto late = std::clamp(std::min(resumed_, now) - paid_until_, Clock::duration::zero(), kMostLateCredit);
  paid_until_ = std::max(paid_until_, now - kGrain - late) + cost;
  return paid_until_ > now ? paid_until_ - now : Clock::duration::zero();
}

void Limiter::resumed(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  resumed_ = std::max(resumed_, now);
}

boost::asio::awaitable<bool> Limiter::acquire(std::uint64_t bytes, CancellationToken token) {
  const auto now = timers_->now();
  const auto wait = reserve(bytes, now);
  if (wait == Clock::duration::zero()) co_return !token.is_cancelled();
  const bool waited = co_await timers_->sleep_until(now + wait, std::move(token));
  if (waited) resumed(timers_->now());
  co_return waited;
}

}  // namespace orvane::core
