#include <fstream>

#include <boost/asio/co_spawn.hpp>

#include "tests/support/manager_view.hpp"
#include "core/manager/tasks.hpp"
#include "core/power/power.hpp"
#include "tests/core/manager_fixture.hpp"

namespace orvane::core::test {
namespace {

using proto::DownloadState;

class MaintenanceTest : public ManagerTest {
 protected:
  std::filesystem::path touch(const std::filesystem::path& p, std::string_view content = "data") {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }

  std::vector<std::string> orphan_paths() {
    auto found = manager_->list_orphan_files();
    EXPECT_TRUE(found) << found.error().display();
    std::vector<std::string> paths;
    for (const auto& o : found.value_or(std::vector<proto::OrphanFile>{})) paths.push_back(o.path);
    return paths;
  }
};

TEST_F(MaintenanceTest, OrphansAreWorkFilesNoUnfinishedDownloadOwns) {
  set("download.dir", downloads_.string());
  insert({"video", "video.mp4", "paused"});
  insert({"done", "done.bin", "completed"});
  const auto part = touch(downloads_ / "video.mp4.orvanepart");
  const auto state = touch(downloads_ / "done.bin.orvanestate");
  touch(downloads_ / "notes.txt");
  std::filesystem::create_directories(downloads_ / "dir.orvanepart");
  // A category folder no download lists, and a folder below it that is not scanned.
  const auto media = touch(downloads_ / "Music" / "song.orvanemedia", "12345");
  touch(downloads_ / "Music" / "deep" / "x.orvanepart");
  touch(downloads_ / "Upper.ORVANEPART");

  auto found = manager_->list_orphan_files();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<proto::OrphanFile>{{media.string(), 5}, {state.string(), 4}}));

  // Removed from the list with its files kept: its part file is left over now.
  manager_->with_database([](Database& db) { ASSERT_TRUE(db.exec("DELETE FROM downloads WHERE id='video'")); });
  EXPECT_EQ(orphan_paths(), (std::vector<std::string>{media.string(), state.string(), part.string()}));
}

TEST_F(MaintenanceTest, CleanDeletesOnlyListedOrphans) {
  insert({"done", "done.bin", "completed"});
  const auto orphan = touch(downloads_ / "old.iso.orvanepart");
  const auto keep = touch(downloads_ / "notes.txt");
  const auto outside = touch(dir_.path() / "elsewhere" / "x.orvanepart");
  const auto traversal = (downloads_ / ".." / "elsewhere" / "x.orvanepart").string();

  auto deleted =
      manager_->clean_orphans({keep.string(), outside.string(), traversal, orphan.string(), orphan.string()});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1u);
  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_TRUE(std::filesystem::exists(keep));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_EQ(*manager_->clean_orphans({}), 0u);
}

TEST_F(MaintenanceTest, AutoCleanRemovesOldCompletedRowsAndKeepsTheirFiles) {
  const std::int64_t now = timers_->unix_millis();
  const std::int64_t day = 86'400'000;
  insert({"old", "old.bin", "completed"});
  insert({"recent", "recent.bin", "completed"});
  insert({"failed", "failed.bin", "failed"});
  update("old", "completed_at=" + std::to_string(now - 8 * day));
  update("recent", "completed_at=" + std::to_string(now - 6 * day));
  update("failed", "completed_at=" + std::to_string(now - 30 * day));
  const auto file = touch(downloads_ / "old.bin");

  struct Case {
    json::Value days;
    bool removed;
  };
  const std::vector<Case> cases = {{0, false}, {9, false}, {7, true}};
  for (const auto& c : cases) {
    set("advanced.auto_clean_days", c.days);
    drain();
    manager_->auto_clean();
    EXPECT_EQ(manager_->get_download("old").has_value(), !c.removed) << c.days;
  }
  EXPECT_TRUE(manager_->get_download("recent"));
  EXPECT_TRUE(manager_->get_download("failed"));
  EXPECT_TRUE(std::filesystem::exists(file));
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<proto::event::DownloadRemoved>(events[0]).id, "old");
}

TEST_F(MaintenanceTest, NetworkWatchStartsRecentOfflineFailuresWhoseHostResolves) {
  const std::int64_t now = timers_->unix_millis();
  const std::int64_t hour = 3'600'000;
  struct Case {
    const char* id;
    const char* url;
    const char* code;
    std::int64_t hours_ago;
    bool resumed;
  };
  const std::vector<Case> cases = {
      {"recent", "http://127.0.0.1:9/recent.bin", "timeout", 23, true},
      {"connect", "https://[::1]/connect.bin", "connect", 1, true},
      {"stale", "http://127.0.0.1:9/stale.bin", "timeout", 25, false},
      {"status", "http://127.0.0.1:9/status.bin", "http_503", 1, false},
      {"magnet", "magnet:?xt=urn:btih:abc", "network", 1, false},
      {"sftp", "sftp://127.0.0.1/file.bin", "network", 1, false},
  };
  start_up();
  for (const auto& c : cases) {
    insert({c.id, std::string(c.id) + ".bin", "failed", c.url});
    update(c.id, std::string("error_code='") + c.code + "', last_try_at=" + std::to_string(now - c.hours_ago * hour));
  }
  auto task = run_network_watch(manager_);
  asio::co_spawn(io_, std::move(task), asio::detached);
  settle();
  for (const auto& c : cases) {
    EXPECT_EQ(row(c.id).state, c.resumed ? DownloadState::Downloading : DownloadState::Failed) << c.id;
  }
  EXPECT_EQ(runner_->runs(), 2);
}

TEST(PowerLayer, WakeTimerArmsOnceAndCancelsOnce) {
  auto power = std::make_shared<FakePower>();
  SystemWakeAlarm timer(power);
  timer.arm(std::nullopt);  // nothing armed yet: nothing to cancel
  timer.arm(1'800'000'000);
  timer.arm(1'800'000'000);
  timer.arm(std::nullopt);
  timer.arm(std::nullopt);
  EXPECT_EQ(power->alarms(), (std::vector<std::optional<std::int64_t>>{1'800'000'000 - 60, std::nullopt}));
  // An alarm the system refuses is not tried again for the same start.
  power->fail_alarm();
  timer.arm(1'900'000'000);
  timer.arm(1'900'000'000);
  EXPECT_EQ(power->alarms().size(), 3u);
}

TEST(PowerLayer, ActionsByExactNameAndTheKeepAwakeThread) {
  FakePower power;
  for (const auto* name : {"sleep", "hibernate", "shutdown", "Shutdown", "none", ""}) {
    EXPECT_TRUE(power_action(power, name)) << name;
  }
  EXPECT_EQ(power.requests(), (std::vector{platform::PowerRequest::Suspend, platform::PowerRequest::Hibernate,
                                           platform::PowerRequest::PowerOff}));
  auto backend = std::make_shared<FakePower>();
  {
    KeepAwake awake(backend);
    awake.send(true);
    awake.send(true);
    awake.send(false);
  }
  // Every value reaches the backend in order, and the lock is let go at the end.
  EXPECT_EQ(backend->awake(), (std::vector<bool>{true, true, false, false}));
}

TEST_F(MaintenanceTest, SpeedLoopKeepsTheComputerAwakeWhileDownloadsRun) {
  start_up();
  insert({"a", "a.bin", "paused"});
  runner_->script("a.bin", {paced(1'000'000, 1)});
  advance(1000ms);
  start("a");
  advance(1000ms);
  set("download.prevent_sleep", false);
  advance(1000ms);
  manager_->running().cancel("a");
  EXPECT_TRUE(eventually([&] { return power_->awake().size() >= 3; }));
  const auto awake = power_->awake();
  EXPECT_EQ(std::vector<bool>(awake.begin(), awake.begin() + 3), (std::vector<bool>{false, true, false}));
}

TEST_F(MaintenanceTest, SmartSpeedCapsTheGlobalLimiterAndAnnouncesIt) {
  start_up();
  set("speed.smart", true);
  insert({"a", "a.bin", "paused"});
  runner_->script("a.bin", {paced(100'000'000, 250'000)});  // 1,000,000 B/s
  start("a");
  drain();
  // Each second: the engine's bytes, their overhead and 300,000 B/s of someone else's.
  for (int i = 0; i < 6; ++i) {
    counters_->add(1'000'000 + 62'500 + 300'000, 0);
    advance(1000ms);
  }
  EXPECT_EQ(manager_->smart_speed_limit(), 300'000u);
  EXPECT_EQ(manager_->global_limiter()->rate(), 300'000u);
  std::vector<proto::event::SmartSpeed> announced;
  for (const auto& e : drain()) {
    if (auto s = std::get_if<proto::event::SmartSpeed>(&e)) announced.push_back(*s);
  }
  EXPECT_EQ(announced, (std::vector<proto::event::SmartSpeed>{{true, 300'000}}));
  set("speed.smart", false);
  advance(1000ms);
  EXPECT_EQ(manager_->global_limiter()->rate(), 0u);
  manager_->running().cancel("a");
}

TEST_F(MaintenanceTest, TheClientIsRebuiltOnlyWhenTheAdapterAddressChanges) {
  const auto first = manager_->http_client();
  manager_->rebind_http_client(std::nullopt);  // none before, none now
  EXPECT_EQ(manager_->http_client(), first);
  manager_->rebind_http_client("192.0.2.7");
  const auto second = manager_->http_client();
  EXPECT_NE(second, first);
  manager_->rebind_http_client("192.0.2.7");
  EXPECT_EQ(manager_->http_client(), second);
  manager_->rebind_http_client(std::nullopt);  // the adapter went away
  EXPECT_NE(manager_->http_client(), second);
}

}  // namespace
}  // namespace orvane::core::test
