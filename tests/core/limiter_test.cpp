#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/limiter/limiter.hpp"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;
using Clock = Limiter::Clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Bucket {
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  Clock::time_point t0 = timers->now();
};

TEST(Limiter, UnlimitedNeverWaits) {
  const Bucket b;
  const auto t0 = b.t0;
  Limiter l(b.timers, 0);
  EXPECT_EQ(l.reserve(1'000'000'000, t0), Clock::duration::zero());
}

TEST(Limiter, StartsEmptyAndHoldsAtMostOneSecond) {
  const Bucket b;
  const auto t0 = b.t0;
  Limiter l(b.timers, 1000);
  EXPECT_NEAR(seconds(l.reserve(1000, t0)), 1.0, 1e-6);
  // Three idle seconds after paying the debt refill only one second's worth.
  const auto t1 = t0 + 1s + 3s;
  EXPECT_EQ(l.reserve(1000, t1), Clock::duration::zero());
  EXPECT_NEAR(seconds(l.reserve(500, t1)), 0.5, 1e-6);
}

TEST(Limiter, ConcurrentCallersQueueBehindEachOthersDebt) {
  const Bucket b;
  const auto t0 = b.t0;
  Limiter l(b.timers, 1000);
  const std::vector<double> expected{0.5, 1.0, 1.5, 2.0};
  for (const double e : expected) EXPECT_NEAR(seconds(l.reserve(500, t0)), e, 1e-6);
}

TEST(Limiter, RateChangesTakeEffectAtTheNextAcquisition) {
  const Bucket b;
  const auto t0 = b.t0;
  Limiter l(b.timers, 10'000'000);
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
  const Bucket b;
  Limiter l(b.timers, 1);  // a debt of hours
  CancellationToken token;
  auto waited = boost::asio::co_spawn(io, l.acquire(10'000, token), boost::asio::use_future);
  io.poll();
  token.cancel();
  io.run();
  EXPECT_FALSE(waited.get());
  EXPECT_GT(l.reserve(0, b.timers->now()), 1h);
}

// A caller taking 100 bytes at a time, on virtual time: the bytes it gets over a span of the
// engine's clock are the rate times that span, to within one piece, and no real time passes.
TEST(Limiter, DeliversItsRateOverTheEnginesTime) {
  boost::asio::io_context io;
  const Bucket b;
  Limiter l(b.timers, 1000);
  CancellationToken token;
  std::uint64_t delivered = 0;
  auto loop = [&]() -> boost::asio::awaitable<void> {
    while (co_await l.acquire(100, token)) delivered += 100;
  };
  auto done = boost::asio::co_spawn(io, loop(), boost::asio::use_future);
  const auto run_for = [&](Clock::duration span) {
    for (auto left = span; left > Clock::duration::zero(); left -= 10ms) {
      b.timers->advance(10ms);
      io.poll();
    }
  };
  const struct {
    std::uint64_t rate;
    std::chrono::seconds span;
  } phases[] = {{1000, 10s}, {250, 8s}, {40'000, 5s}};
  for (const auto& phase : phases) {
    l.set_rate(phase.rate);
    io.poll();  // the wait already computed at the old rate ends first
    run_for(1s);
    const std::uint64_t before = delivered;
    run_for(phase.span);
    const auto expected = static_cast<double>(phase.rate) * static_cast<double>(phase.span.count());
    EXPECT_NEAR(static_cast<double>(delivered - before), expected, 100.0) << phase.rate;
  }
  token.cancel();
  b.timers->advance(1h);
  io.run();
  done.get();
}

}  // namespace
}  // namespace orvane::core
