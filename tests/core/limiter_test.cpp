#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/limiter.hpp"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;
using Clock = Limiter::Clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(Limiter, UnlimitedNeverWaits) {
  const auto t0 = Clock::time_point{} + 1h;
  Limiter l(0, t0);
  EXPECT_EQ(l.reserve(1'000'000'000, t0), Clock::duration::zero());
}

TEST(Limiter, StartsEmptyAndHoldsAtMostOneSecond) {
  const auto t0 = Clock::time_point{} + 1h;
  Limiter l(1000, t0);
  EXPECT_NEAR(seconds(l.reserve(1000, t0)), 1.0, 1e-6);
  // Three idle seconds after paying the debt refill only one second's worth.
  const auto t1 = t0 + 1s + 3s;
  EXPECT_EQ(l.reserve(1000, t1), Clock::duration::zero());
  EXPECT_NEAR(seconds(l.reserve(500, t1)), 0.5, 1e-6);
}

TEST(Limiter, ConcurrentCallersQueueBehindEachOthersDebt) {
  const auto t0 = Clock::time_point{} + 1h;
  Limiter l(1000, t0);
  const std::vector<double> expected{0.5, 1.0, 1.5, 2.0};
  for (const double e : expected) EXPECT_NEAR(seconds(l.reserve(500, t0)), e, 1e-6);
}

TEST(Limiter, RateChangesTakeEffectAtTheNextAcquisition) {
  const auto t0 = Clock::time_point{} + 1h;
  Limiter l(10'000'000, t0);
  const auto full = t0 + 5s;
  l.set_rate(1'000'000);
  // The bucket is capped at the new rate: 1 MB passes, the next byte waits.
  EXPECT_EQ(l.reserve(1'000'000, full), Clock::duration::zero());
  EXPECT_GT(l.reserve(1, full), Clock::duration::zero());
  l.set_rate(0);
  EXPECT_EQ(l.reserve(50'000'000, full), Clock::duration::zero());
  l.set_rate(1000);
  EXPECT_EQ(l.reserve(1000, full + 10s), Clock::duration::zero());
}

TEST(Limiter, CancelledWaitEndsAtOnceWithTheBytesTaken) {
  boost::asio::io_context io;
  Limiter l(1);  // a debt of hours
  CancellationToken token;
  auto waited = boost::asio::co_spawn(io, l.acquire(10'000, token), boost::asio::use_future);
  io.poll();
  token.cancel();
  io.run();
  EXPECT_FALSE(waited.get());
  EXPECT_GT(l.reserve(0, Clock::now()), 1h);
}

}  // namespace
}  // namespace orvane::core
