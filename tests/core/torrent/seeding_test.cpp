// The seeding task in virtual time: a real session holds a seeding torrent made here, and the
// task's 5-second checks run as the manual clock moves.

#include <utility>  // before the engine's headers

#include <fstream>

#include <gtest/gtest.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/torrent/engine.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core::torrent {
namespace {

namespace lt = libtorrent;
namespace fs = std::filesystem;

constexpr auto kCheck = std::chrono::seconds(5);
constexpr auto kRealWait = std::chrono::seconds(30);
const std::string kUrl = "http://127.0.0.1/seeded.torrent";

class SeedingTask : public ::testing::Test {
 protected:
  std::shared_ptr<Engine> engine(std::uint64_t seed_minutes, std::uint64_t ratio_pct) {
    auto e = std::make_shared<Engine>(io_.get_executor(), timers_, pool_, dir_.path(), TorrentServiceOptions{true});
    std::map<std::string, json::Value> values{{"torrent.dht", false},
                                              {"torrent.lsd", false},
                                              {"torrent.seed_minutes", seed_minutes},
                                              {"torrent.seed_ratio_pct", ratio_pct}};
    e->apply_settings([values](std::string_view key) {
      auto it = values.find(std::string(key));
      return it == values.end() ? json::Value(nullptr) : it->second;
    });
    return e;
  }

  // A finished torrent of one small file, seeding in the engine's session.
  TorrentHandle add_seeding(Engine& e) {
    const auto content = dir_.path() / "seeded.bin";
    std::ofstream(content, std::ios::binary) << std::string(40000, 's');
    lt::file_storage files;
    lt::add_files(files, content.string());
    lt::create_torrent maker(files, 16384);
    lt::set_piece_hashes(maker, dir_.path().string());
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), maker.generate());
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(bytes, lt::from_span);
    params.save_path = dir_.path().string();
    params.flags |= lt::torrent_flags::seed_mode;
    auto session = e.session();
    EXPECT_TRUE(session);
    auto handle = std::make_shared<const lt::torrent_handle>((*session)->raw().add_torrent(std::move(params)));
    e.active().put(kUrl, handle);
    return handle;
  }

  // Runs the engine's work until `holds()`; real time bounds only a wait that fails.
  bool run_until(const std::function<bool()>& holds) {
    // The last guard's end stopped the context when nothing else was queued.
    io_.restart();
    const auto guard = boost::asio::make_work_guard(io_);
    const auto deadline = std::chrono::steady_clock::now() + kRealWait;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Starts the task and waits for it to rest in its first 5-second wait (or to end).
  void start(const std::shared_ptr<Engine>& e, TorrentHandle handle) {
    boost::asio::co_spawn(io_, e->seed_torrent(kUrl, std::move(handle)), [this](std::exception_ptr) { ended_ = true; });
    ASSERT_TRUE(run_until([&] { return ended_ || timers_->pending() == 1; })) << timers_->pending();
  }

  // Moves the clock by one check and waits for the task to rest again or to end.
  void next_check(Engine& e) {
    timers_->advance(kCheck);
    ASSERT_TRUE(run_until([&] { return ended_ || (timers_->pending() == 1 && e.active().find(kUrl)); }));
  }

  static bool in_session(Engine& e, const lt::torrent_handle& h) {
    return e.existing_session()->raw().find_torrent(h.info_hashes().get_best()).is_valid();
  }

  boost::asio::io_context io_;
  BlockingPool pool_{1};  // after the io_context: destroyed before it
  std::shared_ptr<ManualTimers> timers_ = std::make_shared<ManualTimers>();
  test::TempDir dir_;
  bool ended_ = false;
};

struct TimeCase {
  std::uint64_t seed_minutes;
  int checks;     // 5-second checks that pass
  bool removed;   // the torrent has left the session after them
};

TEST_F(SeedingTask, TheTimeLimitEndsSeedingAtTheFirstCheckPastIt) {
  const TimeCase cases[] = {
      {1, 11, false},  // 55 s
      {1, 12, true},   // 60 s: at least 60 whole seconds
      {0, 30, false},  // no time limit: 150 s and on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seed_minutes) + " minutes, " + std::to_string(c.checks) + " checks");
    ended_ = false;
    // The ratio limit is out of reach: nobody downloads from this torrent.
    auto e = engine(c.seed_minutes, 10000);
    auto handle = add_seeding(*e);
    start(e, handle);
    for (int i = 0; i < c.checks && !ended_; ++i) next_check(*e);
    if (c.removed) {
      ASSERT_TRUE(run_until([&] { return ended_; }));
    }
    EXPECT_EQ(ended_, c.removed);
    EXPECT_EQ(e->active().find(kUrl) == nullptr, c.removed);
    EXPECT_EQ(in_session(*e, *handle), !c.removed) << "the session and the registry disagree";
    if (c.removed) {
      EXPECT_TRUE(fs::exists(dir_.path() / "seeded.bin")) << "the data went with the torrent";
    } else {
      e->active().take(kUrl);
      next_check(*e);  // the task notices its entry is gone and ends
      ASSERT_TRUE(run_until([&] { return ended_; }));
    }
  }
}

TEST_F(SeedingTask, ARatioOfZeroRemovesTheTorrentAtTheFirstCheckWithoutWaiting) {
  auto e = engine(0, 0);
  auto handle = add_seeding(*e);
  boost::asio::co_spawn(io_, e->seed_torrent(kUrl, handle), [this](std::exception_ptr) { ended_ = true; });
  ASSERT_TRUE(run_until([&] { return ended_; }));
  EXPECT_EQ(e->active().find(kUrl), nullptr);
  EXPECT_FALSE(in_session(*e, *handle));
}

TEST_F(SeedingTask, ATaskWhoseHandleWasReplacedEndsAndDeletesNothing) {
  auto e = engine(1, 10000);
  auto handle = add_seeding(*e);
  start(e, handle);
  // A new run of the same download put its own handle under the address.
  auto newer = std::make_shared<const lt::torrent_handle>(*handle);
  e->active().put(kUrl, newer);
  timers_->advance(kCheck);
  ASSERT_TRUE(run_until([&] { return ended_; }));
  EXPECT_EQ(e->active().find(kUrl), newer);
  EXPECT_TRUE(in_session(*e, *newer));
  // Later checks of the old task would have met the time limit; it is gone and deletes nothing.
  timers_->advance(std::chrono::minutes(2));
  io_.restart();
  io_.poll();
  EXPECT_TRUE(in_session(*e, *newer));
}

TEST_F(SeedingTask, SettingsChangedWhileSeedingDoNotReachTheRunningTask) {
  auto e = engine(0, 10000);
  auto handle = add_seeding(*e);
  start(e, handle);
  e->apply_settings([](std::string_view key) {
    if (key == "torrent.seed_minutes") return json::Value(1);
    if (key == "torrent.seed_ratio_pct") return json::Value(0);
    if (key == "torrent.dht" || key == "torrent.lsd") return json::Value(false);
    return json::Value(nullptr);
  });
  for (int i = 0; i < 13; ++i) next_check(*e);
  EXPECT_FALSE(ended_);
  EXPECT_TRUE(in_session(*e, *handle));
  e->active().take(kUrl);
  next_check(*e);
  ASSERT_TRUE(run_until([&] { return ended_; }));
}

}  // namespace
}  // namespace orvane::core::torrent
