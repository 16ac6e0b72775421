// Sync checks through the real engine: a finished download whose file changes on the server is
// fetched again when "download.syncCheck" asks, and one whose file stayed the same is left alone.

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/post/checksum.hpp"
#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// The file the server holds now, with its validators; a test swaps it.
struct ServedFile {
  std::mutex mutex;
  std::string content;
  std::string etag;
  std::string modified;

  void set(std::string c, std::string e, std::string m) {
    std::lock_guard lock(mutex);
    content = std::move(c);
    etag = std::move(e);
    modified = std::move(m);
  }
  HttpServer::Response reply(const HttpServer::Request& req) {
    std::lock_guard lock(mutex);
    auto r = HttpServer::file_reply(req, content);
    r.headers.emplace_back("ETag", etag);
    r.headers.emplace_back("Last-Modified", modified);
    return r;
  }
};

std::string sha256_of(const fs::path& path) { return core::hash_file(path, "sha256").value_or("unreadable"); }

class SyncCheck : public EngineRpc {
 protected:
  void SetUp() override {
    dl_ = box_.root() / "dl";
    fs::create_directories(dl_);
    EngineRpc::SetUp();
    ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  }

  bool is_update(const json::Value& e, const std::string& id) {
    return e["type"] == "download.updated" && e["download"]["id"] == id;
  }

  // Checks `id` and gives the download as the event that ends the check shows it: the one with
  // a later check time when the file stayed, the first completed one after a new run when it
  // changed.
  json::Value check(const std::string& id, bool changed) {
    std::vector<json::Value> seen;
    EXPECT_EQ(call("download.syncCheck", json::Value{{"ids", json::Value::array({id})}}, &seen)["result"]["ok"], true);
    bool left_completed = false;
    json::Value last;
    EXPECT_TRUE(seen_or_await(seen, [&](const json::Value& e) {
      if (!is_update(e, id)) return false;
      const auto& d = e["download"];
      const bool checked = d["synced_at"].is_number() && d["synced_at"].get<std::int64_t>() > synced_at_;
      if (changed && d["state"] != "completed") left_completed = true;
      if (changed ? !(left_completed && d["state"] == "completed") : !checked) return false;
      last = d;
      return true;
    }));
    if (last["synced_at"].is_number()) synced_at_ = last["synced_at"].get<std::int64_t>();
    return last;
  }

  std::int64_t synced_at_ = 0;

  fs::path dl_;
};

TEST_F(SyncCheck, AChangedFileIsFetchedAgainAndAnUnchangedOneIsLeftAlone) {
  const std::string old_bytes = fixture_bytes(0, 300'000);
  const std::string new_bytes = fixture_bytes(7, 310'000);
  ServedFile file;
  file.set(old_bytes, "\"v1\"", "Mon, 01 Jan 2024 00:00:00 GMT");
  HttpServer server;
  server.script("/data.bin", [&](const HttpServer::Request& req) { return file.reply(req); });

  std::vector<json::Value> seen;
  const auto added = call("download.add", json::Value{{"url", server.url("/data.bin")}, {"dir", dl_.string()}}, &seen);
  const std::string id = added["result"]["id"];
  ASSERT_TRUE(seen_or_await(seen, [&](const json::Value& e) {
    return is_update(e, id) && e["download"]["state"] == "completed";
  }));
  ASSERT_EQ(call("download.update", json::Value{{"id", id}, {"sync", true}})["result"]["ok"], true);
  const fs::path path = dl_ / "data.bin";
  const std::string old_sha = sha256_of(path);

  // The same file: only the probe reaches the server, and the download stays as it was.
  auto requests_before = server.requests("/data.bin").size();
  EXPECT_EQ(check(id, false)["state"], "completed");
  EXPECT_EQ(server.requests("/data.bin").size(), requests_before + 1);
  EXPECT_EQ(sha256_of(path), old_sha);

  // A new file: new ETag, date and bytes.
  file.set(new_bytes, "\"v2\"", "Tue, 02 Jan 2024 00:00:00 GMT");
  check(id, true);
  EXPECT_TRUE(read_file(path) == new_bytes) << "the file was not fetched again";
  const fs::path expected = box_.root() / "expected.bin";
  std::ofstream(expected, std::ios::binary) << new_bytes;
  EXPECT_EQ(sha256_of(path), sha256_of(expected));
  EXPECT_NE(sha256_of(path), old_sha);
  EXPECT_FALSE(fs::exists(dl_ / "data (1).bin")) << "a sync run replaces its own file";

  // The new run kept the new validators: the next check finds nothing changed.
  requests_before = server.requests("/data.bin").size();
  EXPECT_EQ(check(id, false)["state"], "completed");
  EXPECT_EQ(server.requests("/data.bin").size(), requests_before + 1);
}

}  // namespace
}  // namespace orvane::test
