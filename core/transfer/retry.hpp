#pragma once
// The wait between two attempts of any transfer step. Which errors are worth another attempt is
// `EngineError::is_transient`.

#include <chrono>
#include <cstdint>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"

namespace orvane::core::transfer {

// min(2^min(attempt, 6), 60) seconds: 2 s, 4 s, 8 s, … and 60 s from the sixth attempt on.
std::chrono::seconds backoff_delay(std::uint32_t attempt);

// Waits the delay of `attempt`; false when `token` was cancelled first (the caller stops).
boost::asio::awaitable<bool> backoff_sleep(Timers& timers, CancellationToken token, std::uint32_t attempt);

}  // namespace orvane::core::transfer
