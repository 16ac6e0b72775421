#include "core/limiter/limiter.hpp"

#include <algorithm>

namespace orvane::core {

Limiter::Limiter(std::shared_ptr<Timers> timers, std::uint64_t rate)
    : timers_(std::move(timers)), rate_(rate), last_(timers_->now()) {}

Limiter::Clock::duration Limiter::reserve(std::uint64_t bytes, Clock::time_point now) {
  const auto rate = static_cast<double>(this->rate());
  if (rate == 0.0) return Clock::duration::zero();
  double tokens = 0.0;
  {
    std::lock_guard lock(mutex_);
    const double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
    tokens_ = std::min(tokens_ + elapsed * rate, rate) - static_cast<double>(bytes);
    if (now > last_) last_ = now;
    tokens = tokens_;
  }
  if (tokens >= 0.0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens / rate));
}

boost::asio::awaitable<bool> Limiter::acquire(std::uint64_t bytes, CancellationToken token) {
  const auto now = timers_->now();
  const auto wait = reserve(bytes, now);
  if (wait == Clock::duration::zero()) co_return !token.is_cancelled();
  co_return co_await timers_->sleep_until(now + wait, std::move(token));
}

}  // namespace orvane::core
