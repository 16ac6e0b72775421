#pragma once
// `ASSERT_TRUE(eventually(condition, "what it means"))`: waits until the condition holds, and
// otherwise fails saying what it waited for.

#include <chrono>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/wait.hpp"

namespace orvane::test {

inline testing::AssertionResult eventually(const std::function<bool()>& condition, std::string_view what,
                                           Clock::duration limit = kDeadline) {
  if (wait_until(condition, limit)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "waited "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()
                                     << " ms, in vain, for: " << what;
}

}  // namespace orvane::test
