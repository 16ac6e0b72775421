// The engine's own handling of a transfer, with the transfer simulated (ORVANE_TEST_TRANSFER): Ctrl+C
// in the middle keeps the download "downloading" with its bytes, and the next engine resumes it.

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "tests/e2e/rpc_fixture.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

struct Stored {
  std::string state;
  std::int64_t downloaded = 0;
};

Stored stored(const fs::path& db_path, const std::string& id) {
  auto db = core::open_database(db_path);
  EXPECT_TRUE(db) << db.error().display();
  auto st = db->prepare("SELECT state, downloaded FROM downloads WHERE id=?1");
  EXPECT_TRUE(st && st->bind_text(1, id) && st->step().value_or(false));
  return {st->column_text(0).value_or("?"), st->column_int64(1).value_or(-1)};
}

// Subscribes and reads events until `done` accepts one of the download's, for at most `limit` in
// all (a steady stream of other events does not extend it).
bool await_event(FrameClient& c, const std::function<bool(const json::Value&)>& done,
                 Clock::duration limit = kDeadline) {
  if (!c.send(json::Value{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "events.subscribe"}})) return false;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      ADD_FAILURE() << "no such event in time";
      return false;
    }
    auto m = c.read_message(left);
    if (!m) {
      ADD_FAILURE() << m.error();
      return false;
    }
    if (m->contains("method") && done((*m)["params"])) return true;
  }
}

class SimulatedTransfer : public EngineFixture {
 protected:
  // Starts an engine in `box`, waits for download d1 to be completed and ends the engine.
  void run_until_completed(const Sandbox& box) {
    ChildProcess& engine = start(box);
    auto c = connect_engine(box.socket());
    ASSERT_TRUE(await_event(c, [](const json::Value& e) {
      return e["type"] == "download.updated" && e["download"]["id"] == "d1" && e["download"]["state"] == "completed";
    })) << engine.output();
    engines_.pop_back();
  }
};

void insert_download(const fs::path& db_path, const fs::path& dir, std::optional<std::int64_t> speed_limit) {
  auto db = core::open_database(db_path);
  ASSERT_TRUE(db) << db.error().display();
  const std::array<core::BoundValue, 2> values{dir.string(),
                                               speed_limit ? core::BoundValue(*speed_limit) : core::BoundValue(nullptr)};
  ASSERT_TRUE(core::execute(*db,
                            "INSERT INTO downloads (id, url, filename, dir, state, added_at, speed_limit) "
                            "VALUES ('d1', 'http://127.0.0.1:9/f.bin', 'f.bin', ?1, 'downloading', 0, ?2)",
                            values));
}

TEST_F(SimulatedTransfer, CtrlCKeepsDownloadingAndTheNextStartResumes) {
  Sandbox box;
  box.set("ORVANE_TEST_TRANSFER", "40000:20000");
  const fs::path dl = box.root() / "dl";
  const fs::path file = dl / "f.bin";
  const fs::path db_path = box.data_dir() / "orvane.db";
  fs::create_directories(dl);
  fs::create_directories(box.data_dir());
  insert_download(db_path, dl, std::nullopt);

  {
    ChildProcess& engine = start(box);
    auto c = connect_engine(box.socket());
    ASSERT_TRUE(await_event(c, [](const json::Value& e) {
      return e["type"] == "download.progress" && e["id"] == "d1" && e["downloaded"].get<std::uint64_t>() > 0;
    }));
    ASSERT_TRUE(engine.send_signal(SIGINT));
    auto status = engine.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(0)) << status->describe() << engine.output();
  }
  const auto interrupted = stored(db_path, "d1");
  EXPECT_EQ(interrupted.state, "downloading");
  EXPECT_GT(interrupted.downloaded, 0);
  EXPECT_LT(interrupted.downloaded, 40000);
  EXPECT_EQ(interrupted.downloaded, static_cast<std::int64_t>(fs::file_size(file)));

  ASSERT_NO_FATAL_FAILURE(run_until_completed(box));
  EXPECT_EQ(fs::file_size(file), 40000u);
  const auto done = stored(db_path, "d1");
  EXPECT_EQ(done.state, "completed");
  EXPECT_EQ(done.downloaded, 40000);
}

// A speed limit holds in the engine's own time: on a clock running 100 times faster, 10,000 bytes
// at 500 bytes per second take 20 s of it and a fraction of a second of real time. A limiter that
// read the real clock beside the scaled one never refilled and took minutes.
TEST_F(SimulatedTransfer, SpeedLimitRefillsOnTheScaledClock) {
  Sandbox box;
  box.set("ORVANE_TEST_TRANSFER", "10000:10000");
  box.set("ORVANE_TEST_TIME_SCALE", "100");
  const fs::path dl = box.root() / "dl";
  const fs::path db_path = box.data_dir() / "orvane.db";
  fs::create_directories(dl);
  fs::create_directories(box.data_dir());
  insert_download(db_path, dl, 500);

  ASSERT_NO_FATAL_FAILURE(run_until_completed(box));
  EXPECT_EQ(fs::file_size(dl / "f.bin"), 10000u);
}

}  // namespace
}  // namespace orvane::test
