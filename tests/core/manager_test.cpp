#include <sqlite3.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/support/manager_view.hpp"
#include "core/post/checksum.hpp"
#include "tests/core/manager_fixture.hpp"
#include "tests/support/text.hpp"

namespace orvane::core::test {
namespace {

using proto::DownloadState;
using proto::EngineError;

using orvane::test::read_file;

TEST_F(ManagerTest, StartRunsToCompletedThroughDownloadingAndVerifying) {
  insert({"a", "a.bin", "paused"});
  start_up();
  drain();
  ASSERT_TRUE(manager_->start("a"));
  EXPECT_EQ(row("a").state, DownloadState::Downloading);
  EXPECT_EQ(manager_->running().size(), 1u);
  advance(1000ms);
  ASSERT_TRUE(eventually([&] { return row("a").state == DownloadState::Completed; }));
  const auto d = row("a");
  EXPECT_EQ(d.size, 4000u);
  EXPECT_EQ(d.downloaded, 4000u);
  EXPECT_TRUE(d.completed_at.has_value());
  EXPECT_EQ(manager_->running().size(), 0u);
  const auto states = announced_states(drain(), "a");
  EXPECT_EQ(states, (std::vector{DownloadState::Downloading, DownloadState::Verifying, DownloadState::Completed}));
}

// Many small files finish only as fast as the database work of each lets the next go on: a start
// and each step of a finish store in one commit, and a start reads its row and settings once.
TEST_F(ManagerTest, EachStepOfADownloadIsOneCommit) {
  insert({"a", "a.bin", "paused"});
  start_up();
  DatabaseWork work(*manager_);
  ASSERT_TRUE(manager_->start("a"));
  const auto [start_commits, start_statements] = work.take();
  EXPECT_EQ(start_commits, 1) << "the stamp and \"downloading\"";
  EXPECT_LE(start_statements, 12);
  // The speed loop's second (traffic counters) falls at 750 ms; the run ends at 1 s.
  advance(750ms);
  (void)work.take();
  advance(250ms);
  ASSERT_TRUE(eventually([&] { return row("a").state == DownloadState::Completed; }));
  // With nothing to check, "verifying", the statistics and "completed" go in one commit.
  EXPECT_EQ(work.take().first, 1);
  const auto states = announced_states(drain(), "a");
  EXPECT_EQ(states, (std::vector{DownloadState::Downloading, DownloadState::Verifying, DownloadState::Completed}));
}

TEST_F(ManagerTest, StateIsStoredBeforeItIsAnnounced) {
  insert({"a", "a.bin", "paused"});
  start_up();
  drain();
  ASSERT_TRUE(manager_->start("a"));
  // The row already says so when the event is read.
  for (const auto& e : drain()) {
    if (auto u = std::get_if<proto::event::DownloadUpdated>(&e)) {
      EXPECT_EQ(row("a").state, u->download.state);
    }
  }
}

TEST_F(ManagerTest, StartOfARunningOrCompletedDownload) {
  insert({"a", "a.bin", "paused"});
  insert({"done", "done.bin", "completed"});
  start_up();
  ASSERT_TRUE(manager_->start("a"));
  drain();
  EXPECT_TRUE(manager_->start("a"));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(runner_->runs(), 1);

  auto refused = manager_->start("done");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EngineError::invalid("already completed"));
  EXPECT_EQ(row("done").state, DownloadState::Completed);
  EXPECT_EQ(manager_->start("nope").error().kind(), proto::ErrorKind::NotFound);
}

TEST_F(ManagerTest, FailedStartLeavesNoRunningEntry) {
  insert({"a", "a.bin", "paused"});
  start_up();
  // A POST body of the wrong type makes the start fail after the entry was made.
  update("a", "post_body='text, not bytes', post_type='text/plain'");
  drain();
  ASSERT_FALSE(manager_->start("a"));
  EXPECT_EQ(manager_->running().size(), 0u);
  EXPECT_FALSE(manager_->running().contains("a"));
  EXPECT_EQ(row("a").state, DownloadState::Paused);
  EXPECT_TRUE(drain().empty());
}

TEST_F(ManagerTest, PauseStopsAsPausedAndQueueStopAsQueued) {
  insert({"p", "p.bin", "paused"});
  insert({"q", "q.bin", "paused"});
  start_up();
  ASSERT_TRUE(manager_->start("p"));
  ASSERT_TRUE(manager_->start("q"));
  advance(500ms);
  manager_->queue_book().requeue_on_stop("q");
  EXPECT_TRUE(manager_->running().cancel("p"));
  EXPECT_TRUE(manager_->running().cancel("q"));
  settle();
  EXPECT_EQ(row("p").state, DownloadState::Paused);
  EXPECT_EQ(row("p").downloaded, 2000u);
  EXPECT_EQ(row("q").state, DownloadState::Queued);
  EXPECT_EQ(manager_->running().size(), 0u);
}

// Calls that come while a paused transfer is still winding down: the last word counts.
TEST_F(ManagerTest, ResumeWhileThePausedTransferStopsStartsItAgain) {
  struct Case {
    std::string name;
    std::vector<std::string> calls;  // made one after the other, before the transfer has stopped
    DownloadState end;
    int runs;
  };
  const std::vector<Case> cases = {
      {"resume", {"pause", "resume"}, DownloadState::Completed, 2},
      {"resume twice", {"pause", "resume", "resume"}, DownloadState::Completed, 2},
      {"paused again", {"pause", "resume", "pause"}, DownloadState::Paused, 1},
      {"queue stopped", {"pause", "resume", "stop queue"}, DownloadState::Queued, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) {
      close();
      std::filesystem::remove_all(dir_.path());
      std::filesystem::create_directories(downloads_);
      open();
    }
    insert({"a", "a.bin", "paused", "http://example.test/file.bin", 1});
    start_up();
    ASSERT_TRUE(manager_->start("a"));
    advance(500ms);
    for (const auto& call : c.calls) {
      if (call == "pause") {
        ASSERT_TRUE(manager_->pause({"a"}));
      } else if (call == "resume") {
        ASSERT_TRUE(manager_->resume({"a"}));
      } else {
        manager_->stop_queue(1);
      }
    }
    settle();
    advance(1000ms);
    ASSERT_TRUE(eventually([&] { return row("a").state == c.end && manager_->pipelines_running() == 0; }));
    EXPECT_EQ(runner_->runs(), c.runs);
    if (c.end == DownloadState::Completed) {
      EXPECT_EQ(read_file(downloads_ / "a.bin"), std::string(4000, 'x'));
    }
  }
}

// A download whose transfer has ended and whose file is being checked or put together has nothing
// to resume: a new transfer would fetch it again beside the finished copy.
TEST_F(ManagerTest, ResumeLeavesDownloadsThatAreBeingFinished) {
  start_up();
  insert({"v", "v.bin", "verifying"});
  insert({"m", "m.bin", "merging"});
  insert({"p", "p.bin", "paused"});
  ASSERT_TRUE(manager_->resume({"v", "m", "p"}));
  settle();
  EXPECT_EQ(row("v").state, DownloadState::Verifying);
  EXPECT_EQ(row("m").state, DownloadState::Merging);
  EXPECT_NE(row("p").state, DownloadState::Paused) << "the paused one after them still starts";
  advance(1000ms);
  EXPECT_EQ(runner_->runs(), 1);
}

TEST_F(ManagerTest, FinalErrorsFailAndExpiredLinksSaySo) {
  struct Case {
    EngineError error;
    DownloadState state;
    std::string code;
  };
  const std::vector<Case> cases{
      {EngineError::status(404), DownloadState::Failed, "http_404"},
      {EngineError::link_expired(), DownloadState::LinkExpired, "link_expired"},
      {EngineError::http("timed out", proto::HttpFailure::Timeout), DownloadState::Failed, "timeout"},
  };
  start_up();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto id = "d" + std::to_string(i);
    insert({id, id + ".bin", "paused"});
    runner_->script(id + ".bin", {failing(1000, cases[i].error)});
    ASSERT_TRUE(manager_->start(id));
    advance(250ms);
    const auto d = row(id);
    EXPECT_EQ(d.state, cases[i].state) << cases[i].code;
    EXPECT_EQ(d.error_code, cases[i].code);
    EXPECT_EQ(d.error_message, cases[i].error.display());
  }
}

TEST_F(ManagerTest, TransientFailureInARunningQueueRequeuesThreeTimesThenFails) {
  manager_->with_database([](Database& db) {
    ASSERT_TRUE(db.exec("INSERT INTO queues (id, name, concurrency) VALUES (2, 'night', 1)"));
  });
  insert({"a", "a.bin", "queued", "http://example.test/a", 2});
  // Not served by the queue, but the end of the queue is after it.
  insert({"b", "b.bin", "paused", "http://example.test/b", 2});
  update("b", "queue_order=7");
  manager_->queue_book().set_started(2, true);
  runner_->script("a.bin", {failing(1000, EngineError::status(503))});
  start_up();  // the queue's pump starts it
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_EQ(row("a").state, DownloadState::Downloading) << attempt;
    EXPECT_EQ(runner_->last_job().max_retries, 3u);
    drain();
    advance(250ms);
    // Back in its queue, at the end, and started again by the pump.
    EXPECT_EQ(announced_states(drain(), "a"), (std::vector{DownloadState::Queued, DownloadState::Downloading}))
        << attempt;
    EXPECT_EQ(row("a").queue_order, 7 + attempt) << "goes to the end of its queue";
  }
  advance(250ms);
  EXPECT_EQ(row("a").state, DownloadState::Failed);
  EXPECT_EQ(row("a").error_code, "http_503");
  EXPECT_EQ(runner_->runs(), 4);
}

TEST_F(ManagerTest, TransientFailureOutsideARunningQueueFailsAtOnce) {
  insert({"a", "a.bin", "queued", "http://example.test/a", 1});
  runner_->script("a.bin", {failing(1000, EngineError::truncated())});
  set("conn.max_retries", 0);
  start_up();
  start("a");
  EXPECT_EQ(runner_->last_job().max_retries, 4294967295u);
  advance(250ms);
  EXPECT_EQ(row("a").state, DownloadState::Failed);
}

TEST_F(ManagerTest, ShutdownKeepsDownloadingAndTheNextStartResumes) {
  insert({"a", "a.bin", "paused"});
  start_up();
  ASSERT_TRUE(manager_->start("a"));
  advance(500ms);
  auto stop = asio::co_spawn(io_, manager_->shutdown(), asio::use_future);
  ASSERT_TRUE(eventually([&]() -> bool { return stop.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(row("a").state, DownloadState::Downloading);
  EXPECT_EQ(row("a").downloaded, 2000u);
  close();

  open();
  start_up();
  EXPECT_EQ(row("a").state, DownloadState::Downloading);
  advance(500ms);
  ASSERT_TRUE(eventually([&] { return row("a").state == DownloadState::Completed; }));
  EXPECT_EQ(read_file(downloads_ / "a.bin"), std::string(4000, 'x'));
}

TEST_F(ManagerTest, StartUpPausesInterruptedDownloadsWhenResumeIsOff) {
  for (const auto* state : {"pending", "probing", "downloading"}) insert({state, std::string(state) + ".bin", state});
  set("queue.resume_on_start", false);
  start_up();
  for (const auto* id : {"pending", "probing", "downloading"}) EXPECT_EQ(row(id).state, DownloadState::Paused) << id;
  EXPECT_EQ(runner_->runs(), 0);
}

TEST_F(ManagerTest, StartUpChecksVerifyingDownloadsInsteadOfFetchingThemAgain) {
  insert({"v", "v.bin", "verifying"});
  std::ofstream(downloads_ / "v.bin") << "finished";
  start_up();
  ASSERT_TRUE(eventually([&] { return row("v").state == DownloadState::Completed; }));
  EXPECT_EQ(runner_->runs(), 0);
  EXPECT_FALSE(std::filesystem::exists(downloads_ / "v (1).bin"));
}

TEST_F(ManagerTest, VerifyingDownloadWithoutItsFileStartsAgain) {
  insert({"v", "v.bin", "verifying"});
  start_up();
  EXPECT_EQ(row("v").state, DownloadState::Downloading);
  advance(1000ms);
  ASSERT_TRUE(eventually([&] { return row("v").state == DownloadState::Completed; }));
  EXPECT_EQ(runner_->runs(), 1);
}

TEST_F(ManagerTest, OneBrokenRowDoesNotStopTheStart) {
  insert({"bad", "bad.bin", "downloading"});
  insert({"good", "good.bin", "downloading"});
  update("bad", "post_body='not bytes', post_type='x'");
  start_up();
  EXPECT_EQ(row("bad").state, DownloadState::Failed);
  EXPECT_EQ(row("good").state, DownloadState::Downloading);
}

TEST_F(ManagerTest, ProgressEventsEveryTickAndDatabaseWritesEveryTwoSeconds) {
  insert({"a", "a.bin", "paused"});
  runner_->script("a.bin", {paced(40000, 1000)});
  start_up();
  ASSERT_TRUE(manager_->start("a"));
  drain();
  std::vector<std::uint64_t> stored;
  int progress = 0, totals = 0;
  for (int tick = 0; tick < 16; ++tick) {
    advance(250ms);
    stored.push_back(manager_->with_database([](Database& db) {
      auto st = db.prepare("SELECT downloaded FROM downloads WHERE id='a'");
      EXPECT_TRUE(st && st->step().value_or(false));
      return static_cast<std::uint64_t>(st->column_int64(0).value_or(-1));
    }));
    for (const auto& e : drain()) {
      progress += std::holds_alternative<proto::event::DownloadProgress>(e);
      totals += std::holds_alternative<proto::event::SpeedTotal>(e);
    }
  }
  EXPECT_EQ(progress, 16) << "4 a second";
  EXPECT_EQ(totals, 16);
  // Written at ticks 8 and 16 only; the loop's first tick came at start-up, so the i-th step is
  // tick i + 2.
  std::vector<std::uint64_t> changes;
  for (std::size_t i = 1; i < stored.size(); ++i) {
    if (stored[i] != stored[i - 1]) changes.push_back(i);
  }
  EXPECT_EQ(changes, (std::vector<std::uint64_t>{6, 14}));
}

TEST_F(ManagerTest, SpeedIsSmoothedFromTheCounters) {
  insert({"a", "a.bin", "paused"});
  runner_->script("a.bin", {paced(40000, 1000)});
  start_up();
  ASSERT_TRUE(manager_->start("a"));
  std::vector<proto::event::DownloadProgress> seen;
  for (int tick = 0; tick < 3; ++tick) {
    advance(250ms);
    for (auto& e : drain()) {
      if (auto p = std::get_if<proto::event::DownloadProgress>(&e)) seen.push_back(*p);
    }
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].speed, 0u);
  EXPECT_FALSE(seen[0].eta.has_value());
  EXPECT_EQ(seen[1].speed, 1200u);  // 0.3 × 4 × 1000
  EXPECT_EQ(seen[2].speed, 2040u);  // 0.7 × 1200 + 1200
  EXPECT_EQ(seen[2].size, 40000u);
  EXPECT_EQ(seen[2].eta, (40000u - seen[2].downloaded) / 2040u);
}

TEST_F(ManagerTest, DispatcherPassesEveryTwoSecondsAndWhenWoken) {
  start_up();
  const auto first = manager_->dispatcher_passes();
  EXPECT_EQ(first, 1u);
  advance(1750ms);
  EXPECT_EQ(manager_->dispatcher_passes(), 1u);
  advance(250ms);
  EXPECT_EQ(manager_->dispatcher_passes(), 2u);
  manager_->wake_dispatcher();
  settle();
  EXPECT_EQ(manager_->dispatcher_passes(), 3u);
}

TEST_F(ManagerTest, JobCarriesLimitersInOrderAndTheSettingsOfTheStart) {
  manager_->with_database([](Database& db) { ASSERT_TRUE(db.exec("INSERT INTO queues (id, name, speed_limit) VALUES (2, 'q', 5000)")); });
  close();
  open();  // the queue limiter takes the stored limit when the manager is built
  insert({"a", "a.bin", "paused", "https://cdn.b.c/f", 2});
  update("a", "speed_limit=700, referer='https://page.test/', headers_json='{\"Referer\":\"x\",\"User-Agent\":\"mine\",\"Bad Name\":\"v\",\"X-Bad\":\"a\\nb\"}'");
  set("conn.per_host_overrides", json::Value{{"*.b.c", 6}});
  set("conn.max_total", 32);
  set("speed.global_limit", 9000);
  start_up();
  start("a");
  const auto& job = runner_->last_job();
  ASSERT_EQ(job.limiters.size(), 3u);
  EXPECT_EQ(job.limiters[0], manager_->global_limiter());
  EXPECT_EQ(job.limiters[0]->rate(), 9000u);
  EXPECT_EQ(job.limiters[1]->rate(), 700u);
  EXPECT_EQ(job.limiters[2]->rate(), 5000u);
  EXPECT_EQ(job.connections, 6u);
  EXPECT_EQ(job.semaphore->available(), 32u);
  EXPECT_EQ(job.headers, (HeaderMap{{"Referer", "https://page.test/"}, {"User-Agent", "mine"}}));
}

TEST(HostOverride, WildcardsNeedADotBoundary) {
  struct Case {
    std::string host;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases{
      {"cdn.b.c", 6}, {"b.c", 6}, {"xb.c", std::nullopt}, {"exact.test", 2}, {"other.test", std::nullopt}};
  asio::io_context io;
  orvane::test::TempDir dir;
  auto db = open_database(dir.path() / "orvane.db");
  ASSERT_TRUE(db);
  PolicyLocks locks;
  auto m = inside(Manager::create(io.get_executor(), dir.path(), std::move(*db), locks,
                           std::make_unique<platform::MemoryCredentialStore>()));
  ASSERT_TRUE(m->set_settings(json::Value{{"conn.per_host_overrides", json::Value{{"*.b.c", 6}, {"exact.test", 2}}}}));
  for (const auto& c : cases) EXPECT_EQ(m->host_connection_override(c.host), c.expected) << c.host;
}

// A run that met refusals beyond two connections leaves the host's cap; later starts to that host
// (whatever the letter case, also through a final address) take no more, others are untouched, and
// the cap lapses after seven days.
TEST_F(ManagerTest, ConnectionCapLearnedInOneRunHoldsForTheNextStartsToTheHost) {
  Script refused = paced(4000, 4000);
  refused.learned_limit = 2;
  refused.error = EngineError::status(503);  // a failed run teaches it too
  runner_->script("busy.bin", {refused});
  insert({"busy", "busy.bin", "paused", "http://Busy.Test:8080/busy.bin"});
  insert({"same", "same.bin", "paused", "http://busy.test/other.bin"});
  insert({"moved", "moved.bin", "paused", "http://short.test/x"});
  update("moved", "final_url='http://busy.test/moved.bin'");
  insert({"one", "one.bin", "paused", "http://busy.test/one.bin"});
  update("one", "connections=1");
  insert({"elsewhere", "elsewhere.bin", "paused", "http://calm.test/e.bin"});
  start_up();
  start("busy");
  EXPECT_EQ(runner_->last_job().connections, 8u);
  advance(1s);
  ASSERT_EQ(row("busy").state, DownloadState::Failed);

  std::optional<std::int64_t> stored;
  std::int64_t learned = 0;
  manager_->with_database([&](Database& db) {
    auto st = db.prepare("SELECT max_conn, learned FROM host_limits WHERE host='busy.test'");
    ASSERT_TRUE(st && st->step().value_or(false));
    stored = st->column_int64(0).value();
    learned = st->column_int64(1).value();
  });
  EXPECT_EQ(stored, 2);
  EXPECT_EQ(learned, unix_start_ms_ / 1000) << "stamped with the engine's clock";

  const std::vector<std::pair<std::string, std::uint64_t>> starts{
      {"same", 2}, {"moved", 2}, {"one", 1}, {"elsewhere", 8}};
  for (const auto& [id, connections] : starts) {
    start(id);
    EXPECT_EQ(runner_->last_job().connections, connections) << id;
    advance(1s);
  }
  // Seven days and a second later, as far as the row goes.
  manager_->with_database([](Database& db) { ASSERT_TRUE(db.exec("UPDATE host_limits SET learned = learned - 604801")); });
  insert({"later", "later.bin", "paused", "http://busy.test/later.bin"});
  start("later");
  EXPECT_EQ(runner_->last_job().connections, 8u) << "the cap lapsed";
  advance(1s);
}

TEST_F(ManagerTest, SpeedSettingReachesTheGlobalLimiter) {
  start_up();
  set("speed.global_limit", 123456);
  EXPECT_EQ(manager_->global_limiter()->rate(), 123456u);
  set("speed.global_limit", 0);
  EXPECT_EQ(manager_->global_limiter()->rate(), 0u);
}

TEST_F(ManagerTest, SpeedScheduleIsFollowedEveryThirtySeconds) {
  start_up();
  const time_t now = static_cast<time_t>(timers_->unix_millis() / 1000);
  struct tm local {};
  ASSERT_TRUE(localtime_r(&now, &local));
  // A window from the next minute on, which the virtual clock reaches within 60 s.
  const int from = (local.tm_hour * 60 + local.tm_min + 1) % 1440;
  const int to = (from + 1) % 1440;
  auto hhmm = [](int m) {
    auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
    return two(m / 60) + ":" + two(m % 60);
  };
  set("speed.schedule", json::Value::array({json::Value{{"from", hhmm(from)}, {"to", hhmm(to)}, {"limit", 4321}}}));
  EXPECT_EQ(manager_->global_limiter()->rate(), 0u);
  const int seconds_to_window = 60 - local.tm_sec;
  // Recomputed at 30 s and 60 s of the loop: the first one past the window's start applies it.
  advance(std::chrono::milliseconds(1000 * (seconds_to_window <= 30 ? 30 : 60) - 250));
  EXPECT_EQ(manager_->global_limiter()->rate(), 0u);
  advance(250ms);
  EXPECT_EQ(manager_->global_limiter()->rate(), 4321u);
}

TEST_F(ManagerTest, FinishedFileGetsItsOriginWithoutCredentials) {
  insert({"a", "a.bin", "paused", "https://user:secret@example.test/a.bin"});
  update("a", "referer='https://ref.test/page'");
  start_up();
  ASSERT_TRUE(manager_->start("a"));
  advance(1000ms);
  ASSERT_TRUE(eventually([&] { return row("a").state == DownloadState::Completed; }));
  char value[256] = {};
  const auto n = ::getxattr((downloads_ / "a.bin").c_str(), "user.xdg.origin.url", value, sizeof value);
  if (n < 0) GTEST_SKIP() << "this file system refuses user xattrs: " << std::strerror(errno);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), "https://example.test/a.bin");
  const auto r = ::getxattr((downloads_ / "a.bin").c_str(), "user.xdg.referrer.url", value, sizeof value);
  ASSERT_GT(r, 0);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(r)), "https://ref.test/page");
}

}  // namespace
}  // namespace orvane::core::test
