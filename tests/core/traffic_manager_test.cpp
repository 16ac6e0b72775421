// The quota and the statistics inside the manager, on virtual time: the speed loop feeds both
// tables, the check pauses the running downloads and holds the queues, and lets them go again.

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>

#include "tests/support/manager_view.hpp"
#include "core/manager/traffic_host.hpp"
#include "core/net/interfaces.hpp"
#include "core/quota/quota.hpp"
#include "tests/core/manager_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace orvane::core::test {
namespace {

using proto::DownloadState;

// 100 bytes every 250 ms of virtual time: 400 bytes a second, for longer than any test.
const Script kSteady = paced(10'000'000, 100);

class TrafficTest : public ManagerTest {
 protected:
  // Adds a queued row to the main queue and scripts its transfer. The script is found by file
  // name, so the name given to `insert` and the one given to the runner must stay the same.
  void queued(const std::string& id) {
    auto q = manager_->main_queue_id();
    ASSERT_TRUE(q);
    insert({id, id + ".bin", "queued", "http://www.Example.test/" + id, *q});
    runner_->script(id + ".bin", {kSteady});
  }
  void start_main_queue() {
    auto q = manager_->main_queue_id();
    ASSERT_TRUE(q);
    ASSERT_TRUE(manager_->start_queue(*q));
    settle();
  }
  std::vector<std::string> running() {
    // Sorted so that tests can compare with a fixed list, whatever order the manager reports.
    auto ids = manager_->running().ids();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::int64_t number(const std::string& sql) {
    // A failed assertion below leaves just the lambda, so this -1 is what the caller then gets; no
    // count or sum in these tests can equal it.
    std::int64_t n = -1;
    manager_->with_database([&](Database& db) {
      auto st = db.prepare(sql);
      ASSERT_TRUE(st);
      auto row = st->step();
      ASSERT_TRUE(row && *row);
      n = st->column_int64(0).value_or(-1);
    });
    return n;
  }
  std::vector<proto::event::QuotaWarning> warnings() {
    std::vector<proto::event::QuotaWarning> out;
    for (const auto& e : drain()) {
      if (auto w = std::get_if<proto::event::QuotaWarning>(&e)) out.push_back(*w);
    }
    return out;
  }
};

TEST_F(TrafficTest, AReachedQuotaPausesTheRunningDownloadsHoldsTheQueuesAndResumesWhenRaised) {
  start_up();
  set("queue.main_concurrency", 2);
  set("speed.quota", 4000);
  queued("a");
  queued("b");
  queued("c");
  // The explicit order decides which two of the three take the two places: "a" and "b" run, "c"
  // waits.
  update("a", "queue_order=0");
  update("b", "queue_order=1");
  update("c", "queue_order=2");
  start_main_queue();
  ASSERT_EQ(running(), (std::vector<std::string>{"a", "b"}));

  // 800 bytes a second: the 80 % mark within 4 s, the limit within 8 s, each seen by a check.
  advance(12'000ms);
  auto events = drain();
  std::vector<proto::event::QuotaWarning> warned;
  for (const auto& e : events) {
    if (auto w = std::get_if<proto::event::QuotaWarning>(&e)) warned.push_back(*w);
    auto state = std::get_if<proto::event::QueueState>(&e);
    // Pausing both downloads empties the queue's places, which could be mistaken for a queue that
    // has run out of work.
    EXPECT_FALSE(state && !state->running) << "a held queue has not finished";
  }
  // Several checks see the usage above the mark, and the limit is passed as well, yet one warning
  // is expected.
  ASSERT_EQ(warned.size(), 1u);
  // 3200 is 80 % of 4000. The check runs at intervals, so it may see a total somewhat past the
  // mark.
  EXPECT_GE(warned[0].used, 3200u);
  EXPECT_EQ(warned[0].limit, 4000u);
  EXPECT_EQ(warned[0].window, "monthly");
  EXPECT_TRUE(manager_->quota_state().paused());
  EXPECT_EQ(row("a").state, DownloadState::Paused);
  EXPECT_EQ(row("b").state, DownloadState::Paused);
  // The queue waits with its next download instead of starting it in their place.
  EXPECT_TRUE(running().empty());
  EXPECT_EQ(row("c").state, DownloadState::Queued);

  set("speed.quota", 1'000'000);
  advance(8000ms);
  EXPECT_FALSE(manager_->quota_state().paused());
  // The two that were paused return to their places, which leaves none for "c", although it was
  // queued all along.
  EXPECT_EQ(running(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(row("c").state, DownloadState::Queued);
}

TEST_F(TrafficTest, TheSpeedLoopFeedsTheQuotaAndTheStatisticsAndAFinishedFileIsCountedOnce) {
  start_up();
  insert({"f", "f.bin", "paused", "https://www.Example.test/f.bin"});
  // Eight pieces of 1000 bytes, 250 ms apart, take about 2 s, well within the 6 s below.
  runner_->script("f.bin", {paced(8000, 1000)});
  start("f");
  advance(6000ms);
  ASSERT_TRUE(eventually([&] { return row("f").state == DownloadState::Completed; }));

  const auto received = number("SELECT sum(bytes) FROM stats_daily");
  EXPECT_GT(received, 0);
  // An upper bound and not an exact sum: what the speed loop saw may fall short of the file's
  // size, but must not exceed it.
  EXPECT_LE(received, 8000);
  EXPECT_EQ(number("SELECT sum(bytes) FROM quota_usage"), received) << "both see the same seconds";
  EXPECT_EQ(number("SELECT sum(files) FROM stats_daily"), 1);
  EXPECT_EQ(number("SELECT bytes FROM stats_breakdown WHERE kind='host' AND key='example.test'"), 8000);
  ManagerTraffic traffic(*manager_);
  EXPECT_EQ(quota_info(traffic).monthly_used, static_cast<std::uint64_t>(received));
}

TEST_F(TrafficTest, AMeteredConnectionPausesWhileTheSettingIsOn) {
  // Held in an optional so the value can change midway: `emplace` ends the old setting before it
  // makes the new one.
  std::optional<orvane::test::ScopedEnv> metered;
  metered.emplace("ORVANE_METERED", "1");
  set("speed.pause_on_metered", true);
  start_up();  // the first tick asks at once
  // Waits for the answer to arrive before anything is queued, so the download meets a link already
  // known as metered.
  ASSERT_TRUE(eventually([] { return net::metered(); }));
  queued("a");
  start_main_queue();
  advance(4000ms);
  EXPECT_TRUE(running().empty());
  EXPECT_EQ(row("a").state, DownloadState::Paused);

  metered.emplace("ORVANE_METERED", "0");
  // Half a minute brings the next question about the link. Once the answer is in, the further 4 s
  // give the quota check time to let the download go.
  advance(30'000ms);
  ASSERT_TRUE(eventually([] { return !net::metered(); }));
  advance(4000ms);
  EXPECT_EQ(running(), (std::vector<std::string>{"a"}));
}

// Stands for the system's network monitor: a metered link cannot be made here.
struct CountingLink {
  // Atomic, because the manager's background work may count here while the test reads.
  std::atomic<int> asks{0};
  std::atomic<bool> metered{false};
};

TEST_F(TrafficTest, TheLinkIsAskedOnlyWhileTheSettingIsOn) {
  auto link = std::make_shared<CountingLink>();
  close();
  // The callable holds its own share of the link, so the link outlives this test body if the
  // manager still asks. It is put in place while the manager is closed, and the one opened next
  // uses it.
  metered_link_ = [link] {
    ++link->asks;
    return link->metered.load();
  };
  open();
  // Waits until no background work is left. A count read earlier could miss a question still on
  // its way, and the check for 0 would then prove nothing.
  const auto idle = [&] {
    settle();
    return eventually([&] { return manager_->background_running() == 0; });
  };
  start_up();
  advance(61'000ms);  // past three half-minute checks
  ASSERT_TRUE(idle());
  EXPECT_EQ(link->asks, 0);

  // Set before the setting is turned on, because that asks at once and would otherwise get the old
  // answer.
  link->metered = true;
  set("speed.pause_on_metered", true);
  ASSERT_TRUE(idle());
  EXPECT_EQ(link->asks, 1) << "turned on, it is asked at once";
  EXPECT_TRUE(net::metered());

  link->metered = false;
  advance(30'000ms);
  ASSERT_TRUE(idle());
  EXPECT_EQ(link->asks, 2) << "and again every half minute";
  EXPECT_FALSE(net::metered());

  set("speed.pause_on_metered", false);
  advance(61'000ms);
  ASSERT_TRUE(idle());
  // Two more half-minute marks have passed since the setting went off, and the count must not have
  // moved.
  EXPECT_EQ(link->asks, 2);
}

}  // namespace
}  // namespace orvane::core::test
