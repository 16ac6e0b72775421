#include <algorithm>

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

TEST(Limiter, StartsEmptyAndHoldsAtMostOneGrain) {
  const Bucket b;
  const auto t0 = b.t0;
  Limiter l(b.timers, 1000);
  EXPECT_NEAR(seconds(l.reserve(1000, t0)), 1.0, 1e-6);
  // Three idle seconds after paying the debt earn only an eighth of a second.
  const auto t1 = t0 + 1s + 3s;
  EXPECT_EQ(l.reserve(125, t1), Clock::duration::zero());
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
  // The credit is one grain of the new rate: 125 kB pass, the next byte waits.
  EXPECT_EQ(l.reserve(125'000, full), Clock::duration::zero());
  EXPECT_GT(l.reserve(1, full), Clock::duration::zero());
  l.set_rate(0);
  EXPECT_EQ(l.reserve(50'000'000, full), Clock::duration::zero());
  l.set_rate(1000);
  EXPECT_EQ(l.reserve(125, full + 10s), Clock::duration::zero());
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

// The piece a limited transfer takes at a time (transfer/worker.cpp): one grain of the rate.
std::uint64_t grain_of(std::uint64_t rate) { return rate / kLimitGrainsPerSecond; }

TEST(Limiter, ALimitSetLongBeforeTheStartGivesNoBurst) {
  for (const std::uint64_t rate : {8u << 10, 64u << 10, 1u << 20}) {
    SCOPED_TRACE(rate);
    const Bucket b;
    Limiter l(b.timers, rate);
    const auto start = b.t0 + 1h;
    // What passes at once, taken in small pieces, is at most one grain.
    std::uint64_t at_once = 0;
    const std::uint64_t piece = grain_of(rate) / 16;
    while (l.reserve(piece, start) == Clock::duration::zero()) at_once += piece;
    EXPECT_LE(at_once, grain_of(rate));
    EXPECT_GE(at_once + piece, grain_of(rate)) << "the grain itself is not held back";
  }
}

// A transfer's loop reading 16 KiB chunks, on timers that fire only every 250 ms, as the speed loop
// samples: a wake-up comes up to a tick late, often more than a grain. Every tick passes a quarter
// of a second of the rate to within a grain, and the late wake-ups cost nothing over the run.
TEST(Limiter, BytesPerTickStayWithinTheGrainAndLateWakeUpsLoseNoCredit) {
  const struct {
    std::uint64_t rate;
    std::chrono::milliseconds idle_before;
  } cases[] = {{8 << 10, 0ms}, {64 << 10, 0ms}, {64 << 10, 30'000ms}, {256 << 10, 0ms}, {1 << 20, 5'000ms}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.rate << " B/s after " << tc.idle_before.count() << " ms idle");
    boost::asio::io_context io;
    const Bucket b;
    Limiter l(b.timers, tc.rate);
    b.timers->advance(tc.idle_before);
    CancellationToken token;
    std::uint64_t delivered = 0;
    const std::uint64_t piece = std::min<std::uint64_t>(grain_of(tc.rate), 16 << 10);
    auto loop = [&]() -> boost::asio::awaitable<void> {
      while (co_await l.acquire(piece, token)) delivered += piece;
    };
    auto done = boost::asio::co_spawn(io, loop(), boost::asio::use_future);
    io.poll();
    const double grain = static_cast<double>(grain_of(tc.rate));
    const double per_tick = static_cast<double>(tc.rate) / 4;
    EXPECT_LE(static_cast<double>(delivered), grain) << "at the start";
    constexpr int kTicks = 80;  // 20 s
    const std::uint64_t first = delivered;
    for (int tick = 1; tick <= kTicks; ++tick) {
      const std::uint64_t before = delivered;
      b.timers->advance(250ms);
      io.poll();
      EXPECT_NEAR(static_cast<double>(delivered - before), per_tick, grain) << "tick " << tick;
    }
    EXPECT_NEAR(static_cast<double>(delivered - first), per_tick * kTicks, grain);
    token.cancel();
    b.timers->advance(1h);
    io.run();
    done.get();
  }
}

}  // namespace
}  // namespace orvane::core
