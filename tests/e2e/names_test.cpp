// Downloads that want one name in one folder, through the real engine against a local server:
// forms that are never probed, and adds whose probes an engine kill cut short. Each must end with a
// file of its own holding its own bytes, and no work file left behind.

#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

class SharedNames : public EngineRpc {
 protected:
  void SetUp() override {
    dl_ = box_.root() / "dl";
    fs::create_directories(dl_);
    EngineRpc::SetUp();
    if (HasFatalFailure()) return;
    subscribe();
  }

  void subscribe() { ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true); }

  std::string add(json::Value params) {
    params["dir"] = dl_.string();
    auto added = call("download.add", params);
    EXPECT_TRUE(added["result"].contains("id")) << added.dump();
    return added["result"].value("id", "");
  }

  // The state the download ends in: completed or failed (whichever comes first).
  std::string end_state(const std::string& id) {
    auto ended = [](const json::Value& state) { return state == "completed" || state == "failed"; };
    std::vector<json::Value> seen;
    const auto now = call("download.get", json::Value{{"id", id}}, &seen)["result"];
    if (ended(now["state"])) return now["state"].get<std::string>();
    std::string state = "never ended";
    seen_or_await(seen, [&](const json::Value& e) {
      if (e["type"] != "download.updated" || e["download"]["id"] != id || !ended(e["download"]["state"])) return false;
      state = e["download"]["state"].get<std::string>();
      return true;
    });
    return state;
  }

  json::Value get(const std::string& id) { return call("download.get", json::Value{{"id", id}})["result"]; }

  // The files in the download folder by name, work files included.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dl_)) out[entry.path().filename().string()] = read_file(entry.path());
    return out;
  }

  fs::path dl_;
  HttpServer server_;
};

// Bytes that tell one answer from another at every offset.
std::string answer_for(const std::string& form) {
  std::string out;
  while (out.size() < 300 * 1024) out += "answer to " + form + ";";
  return out;
}

TEST_F(SharedNames, FormsToOneAddressAllNamedExportEachGetAFileOfTheirOwn) {
  constexpr int kForms = 5;
  // Every answer waits until all forms were sent, so the five transfers run at the same time.
  std::mutex mutex;
  std::condition_variable all_sent;
  int sent = 0;
  server_.script("/export", [&](const HttpServer::Request& r) {
    {
      std::unique_lock lock(mutex);
      ++sent;
      all_sent.notify_all();
      all_sent.wait_for(lock, kDeadline, [&] { return sent >= kForms; });
    }
    HttpServer::Response reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.body = answer_for(r.body);
    return reply;
  });

  std::vector<std::string> ids;
  std::set<std::string> expected_bytes;
  for (int i = 0; i < kForms; ++i) {
    const std::string form = "n=" + std::to_string(i);
    ids.push_back(add(json::Value{{"url", server_.url("/export")}, {"post_data", base::base64_encode(form)}}));
    expected_bytes.insert(answer_for(form));
  }
  for (const auto& id : ids) EXPECT_EQ(end_state(id), "completed") << get(id).dump();

  std::set<std::string> names;
  std::set<std::string> bytes;
  for (const auto& [name, content] : files()) {
    names.insert(name);
    bytes.insert(content);
  }
  EXPECT_EQ(names, (std::set<std::string>{"export", "export (1)", "export (2)", "export (3)", "export (4)"}));
  EXPECT_TRUE(bytes == expected_bytes) << "a file holds another form's answer";
}

// All rows wish for "export" before any of them claims it: the earliest still gets the plain name.
TEST_F(SharedNames, FormsAllAddedBeforeAnyStartsLeaveThePlainNameToTheFirst) {
  constexpr int kForms = 4;
  server_.script("/export", [&](const HttpServer::Request& r) {
    HttpServer::Response reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.body = answer_for(r.body);
    return reply;
  });
  std::vector<std::string> ids;
  std::vector<json::Value> seen;
  for (int i = 0; i < kForms; ++i) {
    const std::string form = "n=" + std::to_string(i);
    const json::Value params{{"url", server_.url("/export")},
                             {"post_data", base::base64_encode(form)},
                             {"confirm", true},
                             {"dir", dl_.string()}};
    ids.push_back(call("download.add", params, &seen)["result"].value("id", ""));
  }
  for (const auto& id : ids) {
    ASSERT_TRUE(seen_or_await(seen, [&](const json::Value& e) {
      return e["type"] == "download.confirm" && e["download"]["id"] == id;
    })) << get(id).dump();
  }
  ASSERT_EQ(call("download.resume", json::Value{{"ids", ids}})["result"]["ok"], true);
  std::vector<std::string> names;
  for (const auto& id : ids) {
    EXPECT_EQ(end_state(id), "completed") << get(id).dump();
    names.push_back(get(id)["filename"].get<std::string>());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"export", "export (1)", "export (2)", "export (3)"}));
  for (int i = 0; i < kForms; ++i) {
    EXPECT_TRUE(read_file(dl_ / names[i]) == answer_for("n=" + std::to_string(i))) << names[i];
  }
}

TEST_F(SharedNames, AddsCutShortInTheirProbesByAKillGetNamesOfTheirOwnAtTheNextStart) {
  constexpr int kAdds = 12;
  const std::string content = answer_for("clip");
  // Probes are held until the engine is gone; after that the file is served as usual.
  std::mutex mutex;
  std::condition_variable probed;
  bool holding = true;
  int held = 0;
  server_.script("/clip.bin", [&](const HttpServer::Request& r) {
    {
      std::lock_guard lock(mutex);
      if (holding) {
        ++held;
        probed.notify_all();
        HttpServer::Response hang;
        hang.hang = true;
        return hang;
      }
    }
    return HttpServer::file_reply(r, content);
  });

  std::vector<std::string> ids;
  for (int i = 0; i < kAdds; ++i) ids.push_back(add(json::Value{{"url", server_.url("/clip.bin")}, {"connections", 2}}));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(probed.wait_for(lock, kDeadline, [&] { return held > 0; }));
  }
  stop_engine(SIGKILL);
  {
    std::lock_guard lock(mutex);
    holding = false;
  }
  server_.release_stalls();

  start_engine_again();
  subscribe();
  std::set<std::string> names;
  for (const auto& id : ids) {
    EXPECT_EQ(end_state(id), "completed") << get(id).dump();
    names.insert(get(id)["filename"].get<std::string>());
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kAdds));
  const auto left = files();
  EXPECT_EQ(left.size(), static_cast<std::size_t>(kAdds)) << "work files were left behind";
  for (const auto& [name, bytes] : left) EXPECT_TRUE(bytes == content) << name << " is not the served file";
}

}  // namespace
}  // namespace orvane::test
