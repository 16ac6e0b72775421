// The download methods through the real engine's socket, with the transfer simulated
// (ORVANE_TEST_TRANSFER): add, events, list, get, pause, resume, remove.

#include <filesystem>
#include <functional>

#include "tests/e2e/rpc_fixture.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Follows downloads from add to removal while the engine simulates the transfer, so nothing has to
// listen at the URLs used. SetUp fixes size and speed through the environment, then the tests
// subscribe, add a download and wait for its events. Events that arrive while a call waits for its
// reply are gathered in a vector the test passes in. Later waits look through that vector as well,
// since an awaited event may already be in it.
class DownloadMethods : public EngineRpc {
 protected:
  void SetUp() override {
    // 60000 bytes at 20000 B/s: three seconds, time enough to pause in the middle.
    box_.set("ORVANE_TEST_TRANSFER", "60000:20000");
    dl_ = box_.root() / "dl";
    fs::create_directories(dl_);
    // Comes last: the transfer setting and the target folder have to be in place before the base
    // class brings up the engine.
    EngineRpc::SetUp();
  }

  // Builds a predicate for await_event and seen_or_await. It captures its own strings, because the
  // state view may point at text that is gone by the time the predicate runs.
  static std::function<bool(const json::Value&)> state_of(const std::string& id, std::string_view state) {
    return [id, state = std::string(state)](const json::Value& e) {
      return e["type"] == "download.updated" && e["download"]["id"] == id && e["download"]["state"] == state;
    };
  }

  // Target folder of the downloads, made anew under the sandbox root for each test.
  fs::path dl_;
};

TEST_F(DownloadMethods, AddRunsToCompletedWithEventsAndShowsInListAndGet) {
  std::vector<json::Value> events;
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  auto added = call("download.add", json::Value{{"url", "http://127.0.0.1:9/file.bin"}, {"dir", dl_.string()}}, &events);
  ASSERT_TRUE(added.contains("result")) << added.dump();
  const std::string id = added["result"]["id"];
  // A single add answers with both forms: "id", and "ids" holding that same one id.
  EXPECT_EQ(added["result"]["ids"], json::Value::array({id}));

  // Starts from the events that came ahead of the add's reply, and await_event appends the later
  // ones. Without the copy, an early "download.added" would be missing from the checks below.
  std::vector<json::Value> seen = events;
  ASSERT_TRUE(await_event(state_of(id, "completed"), &seen));
  // Tells whether an event of this type, and of this state if one is given, was seen for our
  // download. An empty state matches them all.
  auto has = [&](std::string_view type, std::string_view state = {}) {
    return std::any_of(seen.begin(), seen.end(), [&](const json::Value& e) {
      if (e["type"] != type) return false;
      // Progress events carry the id and byte count at top level, with no "download" object, so
      // they are judged here and the state is ignored.
      if (type == "download.progress") return e["id"] == id && e["downloaded"].get<std::uint64_t>() > 0;
      if (e.contains("download") && e["download"]["id"] != id) return false;
      return state.empty() || e["download"]["state"] == state;
    });
  };
  EXPECT_TRUE(has("download.added", "pending"));
  EXPECT_TRUE(has("download.updated", "probing"));
  EXPECT_TRUE(has("download.updated", "downloading"));
  EXPECT_TRUE(has("download.progress"));
  // The file is called "download", not "file.bin" after the URL, and has exactly the simulated
  // 60000 bytes.
  EXPECT_EQ(fs::file_size(dl_ / "download"), 60000u);

  auto got = call("download.get", json::Value{{"id", id}});
  EXPECT_EQ(got["result"]["state"], "completed");
  EXPECT_EQ(got["result"]["size"], 60000);
  auto list = call("download.list", json::Value{{"states", json::Value::array({"completed"})}});
  EXPECT_EQ(list["result"]["total"], 1);
  EXPECT_EQ(list["result"]["items"][0]["id"], id);
  // The same filter with another state finds nothing, so the total counts matches and not stored
  // downloads.
  EXPECT_EQ(call("download.list", json::Value{{"states", json::Value::array({"failed"})}})["result"]["total"], 0);

  auto segments = call("download.segments", json::Value{{"id", id}});
  // A completed download answers with an empty array, not with null or an error.
  EXPECT_EQ(segments["result"], json::Value::array());
  auto verify = call("download.verify", json::Value{{"id", id}, {"algo", "MD5"}});
  EXPECT_EQ(verify["result"]["algo"], "md5");
  // The request gave no checksum to compare with, so "ok" is null, neither true nor false. The
  // algorithm name sent as "MD5" comes back in lower case.
  EXPECT_EQ(verify["result"]["ok"], nullptr);

  // A finished file goes to the Trash of the engine's data home.
  auto removed = call("download.remove", json::Value{{"ids", json::Value::array({id})}, {"delete_files", true}});
  EXPECT_EQ(removed["result"]["ok"], true);
  const auto trashed = box_.data_home() / "Trash" / "files" / "download";
  // The move may finish after the reply, so the test polls for it. Only then does the file's
  // absence from the download folder mean anything.
  EXPECT_TRUE(eventually([&] { return fs::exists(trashed); }, "the finished file is in the Trash"));
  EXPECT_TRUE(fs::exists(trashed));
  EXPECT_FALSE(fs::exists(dl_ / "download"));
  EXPECT_EQ(call("download.list", nullptr)["result"]["total"], 0);
}

TEST_F(DownloadMethods, PauseResumeAndRemoveARunningDownload) {
  std::vector<json::Value> seen;
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  auto added = call("download.add", json::Value{{"url", "http://127.0.0.1:9/big.bin"}, {"dir", dl_.string()}}, &seen);
  const std::string id = added["result"]["id"];
  // Pausing only after some bytes have been counted is what makes the lower bound on the kept
  // amount hold.
  ASSERT_TRUE(await_event([&](const json::Value& e) {
    return e["type"] == "download.progress" && e["id"] == id && e["downloaded"].get<std::uint64_t>() > 0;
  }));
  EXPECT_EQ(call("download.pause", json::Value{{"ids", json::Value::array({id})}}, &seen)["result"]["ok"], true);
  ASSERT_TRUE(seen_or_await(seen, state_of(id, "paused")));
  // Strictly between 0 and 60000: the pause neither threw away the progress nor came after the
  // end.
  const auto kept = call("download.get", json::Value{{"id", id}})["result"]["downloaded"].get<std::uint64_t>();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 60000u);

  // A "downloading" event from before the pause may still be in the vector, and would satisfy the
  // wait below without any resume.
  seen.clear();
  EXPECT_EQ(call("download.resume", json::Value{{"ids", json::Value::array({id})}}, &seen)["result"]["ok"], true);
  ASSERT_TRUE(seen_or_await(seen, state_of(id, "downloading")));
  EXPECT_EQ(call("download.remove", json::Value{{"ids", json::Value::array({id})}}, &seen)["result"]["ok"], true);
  // The removal event names the download by a top-level id, as progress events do, so state_of
  // cannot be used here.
  ASSERT_TRUE(seen_or_await(seen, [&](const json::Value& e) { return e["type"] == "download.removed" && e["id"] == id; }));
  auto gone = call("download.get", json::Value{{"id", id}});
  EXPECT_EQ(json::dump(gone["error"]),
            json::dump(json::Value{{"code", -32000}, {"message", "not found: " + id}, {"reason", "not_found"}}));
}

TEST_F(DownloadMethods, RefusedCallsAnswerWithTheirErrors) {
  struct Case {
    std::string method;
    json::Value params;
    // The whole expected error object. Null marks a call that must succeed with an empty list of
    // ids.
    json::Value error;
  };
  const std::vector<Case> cases{
      {"download.get", nullptr, {{"code", -32602}, {"message", "missing field `id`"}, {"reason", nullptr}}},
      {"download.add", json::Value{{"url", "http://127.0.0.1:9/a"}, {"dir", "relative"}},
       {{"code", -32000}, {"message", "the folder must be an absolute path: relative"}, {"reason", "invalid"}}},
      {"download.add", json::Value{{"url", "nope"}}, {{"code", -32000}, {"message", "invalid URL"}, {"reason", "invalid"}}},
      {"download.pause", json::Value{{"ids", json::Value::array({"x"})}},
       {{"code", -32000}, {"message", "not found: x"}, {"reason", "not_found"}}},
      {"download.addBatch", json::Value{{"items", json::Value::array()}}, nullptr},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, c.params);
    if (c.error.is_null()) {
      EXPECT_EQ(json::dump(reply["result"]), R"({"ids":[]})");
    } else {
      EXPECT_EQ(json::dump(reply["error"]), json::dump(c.error)) << c.method;
    }
  }
  // Neither the refused adds nor the empty batch left a download behind.
  EXPECT_EQ(call("download.list", nullptr)["result"]["total"], 0);
}

}  // namespace
}  // namespace orvane::test
