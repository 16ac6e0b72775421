// The running-transfer table: its waits end on the removal itself (no clock moves), on
// cancellation and at the deadline in virtual time, and the start-again flag follows the latest word.

#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/manager/running.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;
// Only for a test that fails: a wait the removal did not end.
constexpr auto kNoHang = 20s;

RunningTask task_in(std::optional<std::int64_t> queue_id = std::nullopt) {
  RunningTask task;
  task.queue_id = queue_id;
  task.progress = std::make_shared<TaskProgress>();
  return task;
}

enum class Ending { RemoveIt, RemoveOther, Cancel, Deadline, BeforeDeadline };

struct WaitCase {
  const char* name;
  bool wait_for_empty;  // else wait_gone("a")
  Ending ending;
  std::optional<bool> result;  // none: still waiting
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class RunningWait : public ::testing::TestWithParam<WaitCase> {
 protected:
  // Runs what is ready on the loop, without moving the clock.
  void settle() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  ManualTimers timers_;
  RunningTable table_;
  CancellationToken token_;
};

TEST_P(RunningWait, EndsOnlyOnItsEvent) {
  const auto& c = GetParam();
  ASSERT_TRUE(table_.add("a", task_in()));
  ASSERT_TRUE(table_.add("b", task_in()));
  if (c.wait_for_empty) table_.remove("b");
  const auto deadline = timers_.now() + kWait;
  auto waiting = c.wait_for_empty ? table_.wait_empty(timers_, deadline, token_)
                                  : table_.wait_gone("a", timers_, deadline, token_);
  auto done = asio::co_spawn(io_, std::move(waiting), asio::use_future);
  settle();
  ASSERT_NE(done.wait_for(0s), std::future_status::ready) << "the entry is still there";
  switch (c.ending) {
    case Ending::RemoveIt: table_.remove("a"); break;
    case Ending::RemoveOther: table_.remove("b"); break;
    case Ending::Cancel: token_.cancel(); break;
    case Ending::Deadline: timers_.advance(kWait); break;
    case Ending::BeforeDeadline: timers_.advance(kWait - 1ms); break;
  }
  settle();
  if (!c.result) {
    EXPECT_NE(done.wait_for(0s), std::future_status::ready);
    token_.cancel();  // lets the frame end before the loop goes
    settle();
    return;
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(done.get(), *c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunningWait,
    ::testing::Values(WaitCase{"GoneWakesOnItsRemoval", false, Ending::RemoveIt, true},
                      WaitCase{"GoneIgnoresAnotherRemoval", false, Ending::RemoveOther, std::nullopt},
                      WaitCase{"GoneEndsOnCancellation", false, Ending::Cancel, false},
                      WaitCase{"GoneEndsAtTheDeadline", false, Ending::Deadline, false},
                      WaitCase{"GoneWaitsUpToTheDeadline", false, Ending::BeforeDeadline, std::nullopt},
                      WaitCase{"EmptyWakesOnTheLastRemoval", true, Ending::RemoveIt, true},
                      WaitCase{"EmptyEndsOnCancellation", true, Ending::Cancel, false},
                      WaitCase{"EmptyEndsAtTheDeadline", true, Ending::Deadline, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunningTable, WaitsForWhatIsNotThereEndAtOnce) {
  asio::io_context io;
  ManualTimers timers;
  RunningTable table;
  ASSERT_TRUE(table.add("a", task_in()));
  auto gone = asio::co_spawn(io, table.wait_gone("never", timers, timers.now() + kWait, {}), asio::use_future);
  RunningTable empty;
  auto none = asio::co_spawn(io, empty.wait_empty(timers, timers.now() + kWait, {}), asio::use_future);
  io.poll();
  ASSERT_EQ(gone.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(gone.get());
  ASSERT_EQ(none.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(none.get());
}

TEST(RunningTable, ARemovalOnAnotherThreadWakesTheWait) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  SteadyTimers timers;
  RunningTable table;
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(table.add("a", task_in()));
    auto done = asio::co_spawn(io, table.wait_gone("a", timers, timers.now() + 24h, {}), asio::use_future);
    table.remove("a");
    ASSERT_EQ(done.wait_for(kNoHang), std::future_status::ready) << round;
    EXPECT_TRUE(done.get());
  }
  work.reset();
  loop.join();
}

TEST(RunningTable, AStartWhileStoppingStartsAgainUnlessAStopCameLater) {
  RunningTable table;
  EXPECT_FALSE(table.start_when_stopped("a")) << "not in the table";
  auto task = task_in();
  const auto cancel = task.cancel;
  ASSERT_TRUE(table.add("a", std::move(task)));
  EXPECT_FALSE(table.add("a", task_in())) << "one entry per download";
  EXPECT_TRUE(table.start_when_stopped("a"));
  EXPECT_FALSE(table.remove("a")) << "a start while it runs is no start again";

  ASSERT_TRUE(table.add("a", task_in()));
  ASSERT_TRUE(table.cancel("a"));
  EXPECT_TRUE(table.start_when_stopped("a"));
  EXPECT_TRUE(table.remove("a")) << "stopping, then asked to start";

  ASSERT_TRUE(table.add("a", task_in()));
  ASSERT_TRUE(table.cancel("a"));
  EXPECT_TRUE(table.start_when_stopped("a"));
  ASSERT_TRUE(table.cancel("a"));
  EXPECT_FALSE(table.remove("a")) << "the latest word is the stop";
  EXPECT_FALSE(table.cancel("a"));
  EXPECT_FALSE(cancel.is_cancelled()) << "only the entry's own token";
}

// The progress loop visits entries through `for_each`: one whose outcome is being handed over is
// passed by, while it stays in the table until removed.
TEST(RunningTable, AnEndedTransferIsNoLongerVisited) {
  RunningTable table;
  ASSERT_TRUE(table.add("a", task_in()));
  ASSERT_TRUE(table.add("b", task_in()));
  table.mark_ended("a");
  table.mark_ended("gone");
  std::vector<std::string> seen;
  table.for_each([&](const std::string& id, RunningTask&) { seen.push_back(id); });
  EXPECT_EQ(seen, std::vector<std::string>{"b"});
  EXPECT_TRUE(table.contains("a"));
  EXPECT_FALSE(table.remove("a"));
  ASSERT_TRUE(table.add("a", task_in()));
  seen.clear();
  table.for_each([&](const std::string& id, RunningTask&) { seen.push_back(id); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"})) << "a new run is visited again";
}

TEST(RunningTable, StoppingAQueueMarksEachOfItsTransfersBeforeCancellingIt) {
  RunningTable table;
  std::vector<CancellationToken> tokens;
  for (const auto& [id, queue] : {std::pair{"a", 1}, {"b", 2}, {"c", 1}}) {
    auto task = task_in(queue);
    tokens.push_back(task.cancel);
    ASSERT_TRUE(table.add(id, std::move(task)));
  }
  ASSERT_TRUE(table.cancel("c"));
  EXPECT_TRUE(table.start_when_stopped("c"));
  std::vector<std::pair<std::string, bool>> marked;  // with whether its transfer was cancelled then
  table.cancel_queue(1, [&](const std::string& id) { marked.emplace_back(id, tokens[id == "a" ? 0 : 2].is_cancelled()); });
  EXPECT_EQ(marked, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"c", true}}));
  EXPECT_TRUE(tokens[0].is_cancelled());
  EXPECT_FALSE(tokens[1].is_cancelled());
  EXPECT_EQ(table.count_in_queue(1), 2u);
  EXPECT_FALSE(table.remove("c")) << "a queue stop is the latest word too";
}

}  // namespace
}  // namespace orvane::core
