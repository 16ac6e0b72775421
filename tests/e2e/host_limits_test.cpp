// A server that allows two connections at a time and refuses more with 503: the engine learns the
// count in one download, keeps it across a restart and opens no more for the next file of that host.

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>

#include "core/db/database.hpp"
#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDroppedLine = "server limits connections, dropping one";

// Answers at most two requests at once and refuses the rest with 503; it keeps the most it ever
// answered at once and how many it refused. While held, range answers keep their last bytes back,
// so the connections they run on stay busy.
class TwoAtATime {
 public:
  HttpServer::Script serve(std::string content) {
    return [this, content = std::move(content)](const HttpServer::Request& r) {
      std::lock_guard lock(mu_);
      if (active_ >= 2) {
        ++refused_;
        HttpServer::Response busy;
        busy.status = 503;
        return busy;
      }
      most_ = std::max(most_, ++active_);
      auto reply = HttpServer::file_reply(r, content);
      reply.rate = 8 << 20;
      const bool probe = r.header("Range") == "bytes=0-0";
      reply.on_end = [this, probe] {
        std::unique_lock lock(mu_);
        if (!probe) released_.wait_for(lock, 30s, [this] { return !held_; });
        --active_;
      };
      return reply;
    };
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    released_.notify_all();
  }
  int most() const {
    std::lock_guard lock(mu_);
    return most_;
  }
  int refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  void reset_counts() {
    std::lock_guard lock(mu_);
    most_ = active_;
    refused_ = 0;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable released_;
  int active_ = 0;
  int most_ = 0;
  int refused_ = 0;
  bool held_ = false;
};

class HostLimits : public EngineRpc {
 protected:
  void SetUp() override {
    dl_ = box_.root() / "dl";
    fs::create_directories(dl_);
    EngineRpc::SetUp();
  }

  std::string add(const std::string& path) {
    auto added = call("download.add", json::Value{{"url", server_.url(path)}, {"dir", dl_.string()}}, &seen_);
    EXPECT_TRUE(added["result"].contains("id")) << added.dump();
    return added["result"].value("id", "");
  }

  bool completed(const std::string& id) {
    return seen_or_await(seen_, [&](const json::Value& e) {
      return e["type"] == "download.updated" && e["download"]["id"] == id && e["download"]["state"] == "completed";
    });
  }

  std::optional<std::pair<std::int64_t, std::int64_t>> stored_limit(const std::string& host) {
    auto db = core::open_database(box_.data_dir() / "orvane.db");
    EXPECT_TRUE(db) << db.error().display();
    if (!db) return std::nullopt;
    auto st = db->prepare("SELECT max_conn, learned FROM host_limits WHERE host=?1");
    if (!st || !st->bind_text(1, host) || !st->step().value_or(false)) return std::nullopt;
    return std::pair{st->column_int64(0).value_or(-1), st->column_int64(1).value_or(-1)};
  }

  fs::path dl_;
  HttpServer server_;
  TwoAtATime door_;
  std::vector<json::Value> seen_;
};

TEST_F(HostLimits, LearnedInOneDownloadAndKeptForTheNextToTheHost) {
  // Four connections a download, and files of four segments of 2 MiB: one per connection.
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"conn.per_download", 4}}}})["result"]["ok"], true);
  const std::string first = fixture_bytes(0, 8 << 20);
  const std::string second = fixture_bytes(7, (8 << 20) + 321);
  server_.script("/first.bin", door_.serve(first));
  server_.script("/second.bin", door_.serve(second));
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);

  // The two answered connections stay busy until the engine has dropped each refused one, so every
  // refusal meets exactly two others at work.
  door_.hold(true);
  const auto id = add("/first.bin");
  ASSERT_TRUE(engine_->wait_for_lines(kDroppedLine, 2)) << engine_->output();
  door_.hold(false);
  ASSERT_TRUE(completed(id));
  EXPECT_TRUE(read_file(dl_ / "first.bin") == first) << "the file differs from the server's";
  EXPECT_EQ(door_.refused(), 2);
  EXPECT_LE(door_.most(), 2);

  // Kept in the database, for the host the ranges went to.
  stop_engine(SIGINT);
  const auto limit = stored_limit("127.0.0.1");
  ASSERT_TRUE(limit) << "no row for the host";
  EXPECT_EQ(limit->first, 2);
  EXPECT_GT(limit->second, 0) << "a learned row, which expires";

  start_engine_again();
  seen_.clear();
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  door_.reset_counts();
  const auto next = add("/second.bin");
  ASSERT_TRUE(completed(next));
  EXPECT_TRUE(read_file(dl_ / "second.bin") == second) << "the file differs from the server's";
  EXPECT_EQ(door_.refused(), 0) << "the second download asked for more connections than the host allows";
  EXPECT_LE(door_.most(), 2);
  EXPECT_EQ(engine_->count_lines(kDroppedLine), 0u);
}

}  // namespace
}  // namespace orvane::test
