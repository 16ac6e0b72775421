#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

const json::Value kOk{{"ok", true}};

using orvane::test::read_file;

class LogMethods : public EngineRpc {
 protected:
  // The writer stores entries shortly after they are logged; waits until `message` is there.
  json::Value query_until(std::string_view message, const json::Value& params = nullptr) {
    json::Value last;
    const bool stored = wait_until([&] {
      last = call("log.query", params);
      const auto& entries = last["result"];
      return std::any_of(entries.begin(), entries.end(), [&](const json::Value& e) {
        return e["message"].get<std::string>().find(message) != std::string::npos;
      });
    });
    if (stored) return last["result"];
    ADD_FAILURE() << "no entry with " << message << " in " << last.dump();
    return last;
  }
};

TEST_F(LogMethods, TheEngineStoresItsOwnEntries) {
  const auto entries = query_until("orvaned ready");
  const auto& e = entries[0];
  EXPECT_EQ(e["component"], "orvaned");
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["download_id"], nullptr);
  EXPECT_TRUE(e["ts"].is_number_integer());
  EXPECT_EQ(e.size(), 5u) << e.dump();

  EXPECT_EQ(call("log.query", json::Value{{"level", "error"}})["result"], json::Value::array());
  EXPECT_EQ(call("log.query", json::Value{{"limit", 0}})["result"], json::Value::array());
  EXPECT_EQ(call("log.query", json::Value::array({nullptr, nullptr, nullptr, nullptr, nullptr}))["result"].size(),
            entries.size());
}

TEST_F(LogMethods, ParametersAreChecked) {
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {json::Value{{"limit", 4294967296}}, "invalid value: integer `4294967296`, expected u32"},
      {json::Value{{"limit", -1}}, "invalid value: integer `-1`, expected u32"},
      {json::Value{{"level", "trace"}},
       "unknown variant `trace`, expected one of `error`, `warn`, `info`, `debug`"},
      {json::Value::array({nullptr}), "invalid length 1, expected struct LogQueryParams with 5 elements"},
  };
  for (const auto& [params, message] : cases) {
    const auto reply = call("log.query", params);
    EXPECT_EQ(reply["error"]["code"], -32602) << reply.dump();
    EXPECT_EQ(reply["error"]["message"], message) << reply.dump();
  }
}

TEST_F(LogMethods, LevelChangesTakeEffectAndEntriesAreAnnounced) {
  std::vector<json::Value> events;
  ASSERT_EQ(call("events.subscribe", nullptr, &events)["result"], kOk);
  // At info the debug line of a settings change is not stored; after the switch to debug it is.
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"conn.per_download", 4}}}}, &events)["result"],
            kOk);
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"advanced.log_level", "debug"}}}}, &events)["result"],
            kOk);
  const auto is_manager_entry = [](const json::Value& e) {
    return e["type"] == "log.entry" && e["entry"]["component"] == "manager";
  };
  auto announced = [&] { return std::find_if(events.begin(), events.end(), is_manager_entry); };
  seen_or_await(events, is_manager_entry);
  ASSERT_NE(announced(), events.end());
  const auto& entry = (*announced())["entry"];
  EXPECT_EQ(entry["level"], "debug");
  EXPECT_EQ(entry["component"], "manager");
  EXPECT_EQ(entry["message"], "settings changed keys=advanced.log_level");

  const auto stored = call("log.query", json::Value{{"component", "manager"}})["result"];
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_EQ(stored[0], entry);
}

TEST_F(LogMethods, ReportHoldsNoSecret) {
  const auto stored = call("settings.set", json::Value{{"values",
                                                        {{"proxy.url", "http://puser:ppass@proxy.test:3128"},
                                                         {"proxy.username", "puser"},
                                                         {"advanced.log_level", "debug"}}}});
  ASSERT_EQ(stored["result"], kOk) << stored.dump();
  const fs::path crashes = box_.data_dir() / "crashes";
  fs::create_directories(crashes);
  for (int i = 0; i < 12; ++i) {
    std::ofstream(crashes / fmt::format("crash-20261215-0000{:02}.txt", i)) << "crash " << i;
  }
  query_until("orvaned ready");

  const auto reply = call("log.report", nullptr);
  ASSERT_TRUE(reply["result"].is_object()) << reply.dump();
  EXPECT_EQ(reply["result"].size(), 1u);
  const fs::path folder = reply["result"]["path"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), box_.data_dir() / "reports");
  EXPECT_TRUE(folder.filename().string().starts_with("report-")) << folder;

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{"log.txt", "settings.json", "system.json"};
  for (int i = 2; i < 12; ++i) expected.push_back(fmt::format("crash-20261215-0000{:02}.txt", i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  const std::string log = read_file(folder / "log.txt");
  EXPECT_NE(log.find(" info  [orvaned] orvaned ready endpoint="), std::string::npos) << log;
  const auto system = json::parse(read_file(folder / "system.json"));
  ASSERT_TRUE(system);
  EXPECT_EQ((*system)["os"], "linux");
  EXPECT_EQ((*system)["version"], "1.0.8");
  EXPECT_EQ((*system)["ytdlp"], nullptr);
  const std::string settings_text = read_file(folder / "settings.json");
  EXPECT_TRUE(settings_text.starts_with("{\n  \"")) << settings_text.substr(0, 40);
  EXPECT_FALSE(settings_text.ends_with("\n"));
  const auto settings = json::parse(settings_text);
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["advanced.log_level"], "debug");
  for (const char* key : {"api.token", "proxy.url", "proxy.username"}) EXPECT_FALSE(settings->contains(key)) << key;
  for (const auto& name : names) {
    const std::string text = read_file(folder / name);
    for (const char* secret : {"ppass", "puser"}) EXPECT_EQ(text.find(secret), std::string::npos) << name;
  }
}

class LogStore : public EngineFixture {};

TEST_F(LogStore, SecretsInLoggedTextAreRedacted) {
  Sandbox box;
  const std::string pipe = "e2e-https://carol:topsecret@host.test/x";
  box.set("ORVANE_PIPE", pipe);
  ChildProcess& engine = start(box);
  // The console is redacted as well.
  EXPECT_EQ(engine.output().find("topsecret"), std::string::npos) << engine.output();
  auto client = connect_engine(box.socket_for(std::string(R"(\\.\pipe\)") + pipe));
  const auto entries = await_startup_log_entries(client);
  const auto message = entries[0]["message"].get<std::string>();
  EXPECT_EQ(message, R"(orvaned ready endpoint=\\.\pipe\e2e-https://***@host.test/x)");
}

}  // namespace
}  // namespace orvane::test
