/*
 * Computes the growing wait between attempts and sleeps it on the given timers.
 */
#include "core/transfer/retry.hpp"

#include <algorithm>

namespace orvane::core::transfer {

std::chrono::seconds backoff_delay(std::uint32_t attempt) {
  // Capping the exponent keeps the shift defined for huge attempts; 2^6 = 64 is then cut to 60.
  const auto power = std::chrono::seconds(std::int64_t{1} << std::min<std::uint32_t>(attempt, 6));
  return std::min(power, std::chrono::seconds(60));
}

boost::asio::awaitable<bool> backoff_sleep(Timers& timers, CancellationToken token, std::uint32_t attempt) {
  co_return co_await timers.sleep_until(timers.now() + backoff_delay(attempt), std::move(token));
}

}  // namespace orvane::core::transfer
