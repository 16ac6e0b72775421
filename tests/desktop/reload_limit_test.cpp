// The limit on reloading a page whose web process ended.

#include <gtest/gtest.h>

#include <vector>

#include "desktop/core/reload_limit.hpp"

namespace {

using orvane::desktop::ReloadLimit;
using namespace std::chrono_literals;

// The two lists run in parallel: reloaded has one answer for each moment in at_seconds.
struct Case {
  const char* name;
  std::vector<int> at_seconds;  // the ends of the web process, from a common start
  std::vector<bool> reloaded;
};

TEST(ReloadLimitTest, AtMostThreeReloadsInAMinute) {
  // In the refused-ends case, reloads happen at 0, 1 and 2. The end at 59 still finds all three
  // inside the window, but at 60 the first is exactly 60 s old and drops out, which frees one
  // place.
  const Case cases[] = {
      {"a first end reloads", {0}, {true}},
      {"three quick ends reload, the fourth does not", {0, 1, 2, 3}, {true, true, true, false}},
      {"refused ends do not count: the minute runs from the reloads", {0, 1, 2, 30, 59, 60}, {true, true, true, false, false, true}},
      {"ends a minute apart always reload", {0, 60, 120, 180, 240}, {true, true, true, true, true}},
      {"the window slides: the oldest reload leaves it at exactly 60 s", {0, 10, 20, 59, 60, 70, 80}, {true, true, true, false, true, true, true}},
      {"a burst after a quiet spell gets the whole allowance", {0, 1, 2, 300, 301, 302, 303}, {true, true, true, true, true, true, false}},
  };
  for (const auto& c : cases) {
    ReloadLimit limit(3, 60s);
    // Time is passed in as an argument, so the cases cover minutes without sleeping.
    const auto start = ReloadLimit::Clock::time_point{} + 1000s;
    std::vector<bool> got;
    for (int s : c.at_seconds) got.push_back(limit.allow(start + std::chrono::seconds(s)));
    EXPECT_EQ(got, c.reloaded) << c.name;
  }
}

TEST(ReloadLimitTest, AskingAgainStartsTheCountAfresh) {
  ReloadLimit limit(3, 60s);
  const auto t = ReloadLimit::Clock::time_point{} + 1000s;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limit.allow(t));
  EXPECT_FALSE(limit.allow(t + 1s));
  // Without the reset, the request at 2 s would be refused like the one at 1 s, as the three
  // reloads are still recent.
  limit.reset();
  EXPECT_TRUE(limit.allow(t + 2s));
}

}  // namespace
