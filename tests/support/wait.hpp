#pragma once
// Waits with a bound, for tests and the test kit: the bound is only a limit for failures, every
// wait ends as soon as what it waits for happens.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace orvane::test {

using Clock = std::chrono::steady_clock;

inline constexpr Clock::duration kDeadline = std::chrono::seconds(20);

// True once `condition` holds, false once `limit` has passed without it. For what gives no event
// to wait on: it looks again after a pause that grows from 1 to 20 ms, which only spares the CPU.
inline bool wait_until(const std::function<bool()>& condition, Clock::duration limit = kDeadline) {
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace orvane::test
