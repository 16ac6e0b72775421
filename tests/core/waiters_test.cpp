// Waits on shared state: the auto-reset signal keeps one notification for its waiter, a work count
// wakes its waiters when the last piece ends, and the condition waiters miss no change.

#include <chrono>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/waiters.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AutoResetSignal, ANotificationWhileNobodyWaitsEndsTheNextWaitAtOnce) {
  asio::io_context io;
  ManualTimers timers;
  AutoResetSignal signal;
  CancellationToken token;
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await signal.wait(timers, timers.now() + 2s, token);
    ++woken;
  };
  signal.notify();
  signal.notify();  // at most one is kept
  asio::co_spawn(io, waiter(), asio::detached);
  io.poll();
  EXPECT_EQ(woken, 1);
  asio::co_spawn(io, waiter(), asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 1);
  timers.advance(2s);
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 2);
}

TEST(WorkCount, TheWaitEndsWhenTheLastPieceEndsOrAtTheDeadline) {
  asio::io_context io;
  ManualTimers timers;
  WorkCount count;
  auto settle = [&] {
    io.restart();
    io.poll();
  };
  auto first = std::make_optional<CountedWork>(count);
  std::optional<CountedWork> second(std::in_place, count);
  auto zero = asio::co_spawn(io, count.wait_zero(timers, timers.now() + 5s, {}), asio::use_future);
  settle();
  first.reset();
  settle();
  EXPECT_NE(zero.wait_for(0s), std::future_status::ready) << "one piece is left";
  EXPECT_EQ(count.value(), 1u);
  second.reset();
  settle();
  ASSERT_EQ(zero.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(zero.get());

  CountedWork stuck(count);
  auto late = asio::co_spawn(io, count.wait_zero(timers, timers.now() + 5s, {}), asio::use_future);
  settle();
  timers.advance(5s);
  settle();
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(late.get());
}

TEST(ConditionWaiters, AChangeRightAfterTheCheckIsNotMissed) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  SteadyTimers timers;
  ConditionWaiters waiters;
  for (int round = 0; round < 500; ++round) {
    std::atomic<bool> flag{false};
    auto done = asio::co_spawn(io, waiters.wait_until([&] { return flag.load(); }, timers, timers.now() + 24h, {}),
                               asio::use_future);
    flag = true;
    waiters.notify_all();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << round << ": the change was missed";
    EXPECT_TRUE(done.get());
  }
  work.reset();
  loop.join();
}

}  // namespace
}  // namespace orvane::core
