// The shared limits: one limiter per queue for good, and a connection semaphore that stays while
// its count does, so permits in use are counted against the same one.

#include <memory>

#include <gtest/gtest.h>

#include "core/manager/limiters.hpp"

namespace orvane::core {
namespace {

TEST(Limiters, EachQueueKeepsItsOwnLimiter) {
  Limiters limiters(std::make_shared<ManualTimers>());
  EXPECT_EQ(limiters.global()->rate(), 0u);
  const auto first = limiters.queue(1);
  EXPECT_EQ(first->rate(), 0u) << "unlimited on first use";
  first->set_rate(5000);
  EXPECT_EQ(limiters.queue(1), first);
  EXPECT_EQ(limiters.queue(1)->rate(), 5000u);
  EXPECT_NE(limiters.queue(2), first);
  EXPECT_NE(limiters.queue(2), limiters.global());
}

TEST(Limiters, TheConnectionSemaphoreChangesOnlyWithItsCount) {
  Limiters limiters(std::make_shared<ManualTimers>());
  const auto four = limiters.connections(4);
  EXPECT_EQ(four->available(), 4u);
  auto permit = four->try_acquire();
  ASSERT_TRUE(permit);
  EXPECT_EQ(limiters.connections(4), four);
  EXPECT_EQ(limiters.connections(4)->available(), 3u) << "a permit in use counts against the same one";
  const auto eight = limiters.connections(8);
  EXPECT_NE(eight, four);
  EXPECT_EQ(eight->available(), 8u);
  EXPECT_NE(limiters.connections(4), four) << "back to a count it had: a new one";
}

}  // namespace
}  // namespace orvane::core
