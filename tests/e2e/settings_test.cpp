// Settings over the engine's socket: reading, all-or-nothing storing and the change event.

#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/rpc_fixture.hpp"

namespace orvane::test {
namespace {

// GoogleTest builds a new fixture for each test, so each starts its own engine in its own sandbox
// and finds the default values.
class Settings : public EngineRpc {};

TEST_F(Settings, GetAnswersEveryKeySorted) {
  auto reply = call("settings.get", nullptr);
  const auto& values = reply["result"];
  ASSERT_TRUE(values.is_object()) << reply.dump();
  // An exact count, so adding or removing a setting means changing this number. `api.token` is
  // listed even when no token is stored.
  EXPECT_EQ(values.size(), 101u);
  EXPECT_TRUE(values.contains("api.token"));
  auto some = call("settings.get", json::Value{{"keys", {"conn.per_download", "no.such.key"}}});
  // The unknown key is left out of the answer and does not make the call fail.
  EXPECT_EQ(json::dump(some["result"]), R"({"conn.per_download":8})");
}

TEST_F(Settings, SetStoresAllOrNothingAndAnnouncesOnce) {
  // Passed to the calls that follow, because `call` puts notifications that arrive ahead of a
  // reply in here; without it they would be dropped.
  std::vector<json::Value> events;
  ASSERT_EQ(json::dump(call("events.subscribe", nullptr, &events)["result"]), R"({"ok":true})");

  // The first value is valid and the second has the wrong type. The read below still gives 8, so
  // the valid one was not stored either.
  auto bad = call("settings.set", json::Value{{"values", {{"conn.per_download", 4}, {"conn.max_retries", "x"}}}},
                  &events);
  ASSERT_TRUE(bad.contains("error")) << bad.dump();
  EXPECT_EQ(bad["error"]["code"], -32000);
  EXPECT_EQ(bad["error"]["reason"], "invalid");
  auto unchanged = call("settings.get", json::Value{{"keys", {"conn.per_download"}}}, &events);
  EXPECT_EQ(unchanged["result"]["conn.per_download"], 8);

  auto ok = call("settings.set", json::Value{{"values", {{"conn.per_download", 4}, {"queue.resume_on_start", false}}}},
                 &events);
  EXPECT_EQ(json::dump(ok["result"]), R"({"ok":true})");
  auto after = call("settings.get", json::Value{{"keys", {"conn.per_download"}}}, &events);
  EXPECT_EQ(after["result"]["conn.per_download"], 4);
  // The event may come before or after either reply.
  ASSERT_TRUE(seen_or_await(events, [](const json::Value& e) { return e["type"] == "settings.changed"; }));
  std::erase_if(events, [](const json::Value& e) { return e["type"] != "settings.changed"; });
  // Two keys set in one call make one event, and the refused call before it made none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::dump(events[0]), R"({"type":"settings.changed","values":{"conn.per_download":4,"queue.resume_on_start":false}})");

  auto wrong_params = call("settings.set", json::Value{{"values", 5}}, &events);
  // -32602 is JSON-RPC's code for invalid params: `values` is not an object at all. A bad value
  // inside a proper object gets -32000 with a reason, as above.
  EXPECT_EQ(wrong_params["error"]["code"], -32602);
  EXPECT_TRUE(wrong_params["error"]["reason"].is_null());
  EXPECT_EQ(json::dump(call("settings.locked", nullptr)["result"]), "[]");
}

TEST_F(Settings, TokenNeedsACredentialStore) {
  // The sandbox has no session bus, so no Secret Service answers: the engine runs, reads find no
  // token, and storing one fails instead of falling back to a plain file.
  auto read = call("settings.get", json::Value{{"keys", {"api.token"}}});
  ASSERT_TRUE(read.contains("result")) << read.dump();
  auto stored = call("settings.set", json::Value{{"values", {{"api.token", "s3cret-token"}}}});
  ASSERT_TRUE(stored.contains("error")) << stored.dump();
  EXPECT_EQ(stored["error"]["reason"], "keychain_failed");
  // The refused token must not show up in the engine's output either.
  EXPECT_EQ(engine_->output().find("s3cret-token"), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(box_.root())) {
    // Matching the start of the name also takes in files that add a suffix to the database's name.
    if (!entry.is_regular_file() || !entry.path().filename().string().starts_with("orvane.db")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("s3cret-token"), std::string::npos);
  }
}

TEST_F(Settings, StoredValuesSurviveARestart) {
  ASSERT_EQ(json::dump(call("speed.setGlobal", json::Value{{"bytes_per_sec", 2048}})["result"]), R"({"ok":true})");
  // Waits for the process to end, so the next engine does not share the data folder with this one.
  stop_engine(SIGTERM);
  ASSERT_TRUE(last_exit_ && last_exit_->exited_with(0));
  start_engine_again();
  // The value set through `speed.setGlobal` is read back under its settings key, from an engine
  // that never received the call.
  EXPECT_EQ(call("settings.get", json::Value{{"keys", {"speed.global_limit"}}})["result"]["speed.global_limit"], 2048);
  EXPECT_TRUE(std::filesystem::exists(box_.data_dir() / "orvane.db"));
}

}  // namespace
}  // namespace orvane::test
