#pragma once
// The engine for downloads from FTP and SFTP servers of the test: a download folder of its own,
// the engine's events, and a clock 64 times faster, so the back-off between attempts takes a
// fraction of a second.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/rpc_fixture.hpp"

namespace orvane::test {

class RemoteDownloadRpc : public EngineRpc {
 protected:
  // Starts the engine (after the caller's own settings of `box_`) and subscribes to its events.
  void start_subscribed() {
    dl_ = box_.root() / "dl";
    std::filesystem::create_directories(dl_);
    box_.set("ORVANE_TEST_TIME_SCALE", "64");
    EngineRpc::SetUp();
    ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  }

  // Adds `url` into the folder with four connections and the `extra` parameters; its id.
  std::string add(const std::string& url, json::Value extra = json::Value::object()) {
    json::Value params{{"url", url}, {"dir", dl_.string()}, {"connections", 4}};
    for (const auto& [key, value] : extra.items()) params[key] = value;
    auto added = call("download.add", params, &seen_);
    EXPECT_TRUE(added["result"].contains("id")) << added.dump();
    return added["result"].value("id", "");
  }
  bool ends_as(const std::string& id, std::string_view state) {
    return seen_or_await(seen_, [&](const json::Value& e) {
      return e["type"] == "download.updated" && e["download"]["id"] == id && e["download"]["state"] == state;
    });
  }

  std::filesystem::path dl_;
  std::vector<json::Value> seen_;
};

}  // namespace orvane::test
