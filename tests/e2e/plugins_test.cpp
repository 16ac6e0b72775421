// Plugins through the real engine's socket: install, list, the add hook turning a page into the
// plugin's downloads (served on 127.0.0.1), replacement on the same id, and removal.

#include <filesystem>
#include <fstream>

#include "tests/core/plugins/plugin_fixture.hpp"
#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Holds the server whose addresses the plugins hand out and the folder the downloads go to. The
// page itself has no script on that server, since its address only has to match a plugin.
class Plugins : public EngineRpc {
 protected:
  void SetUp() override {
    // The plugin's hosts name 127.0.0.1, where the test server is.
    box_.set("ORVANE_TEST_PLUGIN_LOCAL", "1");
    dl_ = box_.root() / "dl";
    fs::create_directories(dl_);
    for (const std::string name : {"one", "two", "three"}) {
      // Each path answers 100 bytes of its first letter: "/one" gives 100 times "o", while "/two"
      // and "/three" both give "t", so content does not tell those two apart. `name` is captured
      // by value because the handler outlives the loop's variable.
      server_.script("/" + name, [name](const HttpServer::Request& r) {
        return HttpServer::file_reply(r, std::string(100, name[0]));
      });
    }
    // Comes last because the engine starts here and gets its environment at that moment; a
    // variable set in `box_` later reaches it only after a restart.
    EngineRpc::SetUp();
  }

  // Writes a plugin module and installs it.
  json::Value install(const std::string& file, const std::string& manifest, const std::string& answer = "[]") {
    const auto path = box_.root() / file;
    // The unnamed stream closes at the end of this statement, so the whole module is on disk
    // before the engine is asked to read it.
    std::ofstream(path, std::ios::binary) << manifest_module(manifest, answer);
    return call("plugin.install", json::Value{{"path", path.string()}});
  }

  std::string manifest(const std::string& id, const std::string& name, const std::string& version,
                       const std::string& matches) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","version":")" + version + R"(","matches":)" + matches +
           R"(,"hosts":["127.0.0.1"]})";
  }

  std::string page() const { return server_.url("/page"); }

  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    // Copied into a variable of its own: looping straight over a part of the temporary reply would
    // leave the loop reading a destroyed value.
    const json::Value listed = call("plugin.list", nullptr)["result"];
    for (const auto& p : listed) names.push_back(p["name"]);
    return names;
  }

  HttpServer server_;
  fs::path dl_;
};

TEST_F(Plugins, APageBecomesThePluginsDownloadsWithItsReferrersAndHeaders) {
  EXPECT_EQ(call("plugin.list", nullptr)["result"], json::Value::array());
  // The three entries cover three cases: "one" brings an extra header, "two" brings a header the
  // user also sets on the add, and "three" names its own referrer.
  const std::string answer = R"([{"url":")" + server_.url("/one") + R"(","filename":"one.bin","headers":{"X-Token":"abc"}},)" +
                             R"({"url":")" + server_.url("/two") + R"(","filename":"two.bin","headers":{"Accept":"its/own"}},)" +
                             R"({"url":")" + server_.url("/three") + R"(","filename":"three.bin","referer":"http://elsewhere.example/"}])";
  auto installed = install("site.wasm", manifest("site", "alpha", "1", R"(["127.0.0.1"])"), answer);
  ASSERT_TRUE(installed.contains("result")) << installed.dump();
  // The whole object is compared, so fields the manifest leaves out must show up too: the
  // description comes back as an empty string.
  EXPECT_EQ(installed["result"], (json::Value{{"id", "site"},
                                              {"name", "alpha"},
                                              {"version", "1"},
                                              {"description", ""},
                                              {"matches", json::Value::array({"127.0.0.1"})},
                                              {"hosts", json::Value::array({"127.0.0.1"})},
                                              {"file", "site.wasm"}}));
  // Installed in the order alpha, beta, Alpha, so a list in order of installation would have
  // "beta" in the middle and fail the check on the last place.
  ASSERT_TRUE(install("b.wasm", manifest("b", "beta", "1", R"(["beta.example"])")).contains("result"));
  ASSERT_TRUE(install("a.wasm", manifest("a", "Alpha", "1", R"(["alpha.example"])")).contains("result"));
  const auto names = listed_names();
  ASSERT_EQ(names.size(), 3u);
  // Only the last place is checked: "alpha" and "Alpha" differ in nothing but case, and their
  // order is left open.
  EXPECT_EQ(names[2], "beta");

  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  std::vector<json::Value> events;
  // The spaces around the address must not keep the plugin from matching, nor turn up in the
  // Referer compared below. The user's Accept header is meant for all downloads that come out of
  // the page.
  auto added = call("download.add",
                    json::Value{{"url", " " + page() + " "}, {"dir", dl_.string()}, {"headers", {{"Accept", "a/b"}}}},
                    &events);
  ASSERT_TRUE(added.contains("result")) << added.dump();
  const auto ids = added["result"]["ids"];
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(added["result"]["id"], ids[0]);
  for (const auto& id : ids) {
    // A small download can complete before the add's reply is read, so events that came in with
    // that call are searched before waiting for more.
    ASSERT_TRUE(seen_or_await(events, [&](const json::Value& e) {
      return e["type"] == "download.updated" && e["download"]["id"] == id && e["download"]["state"] == "completed";
    }));
  }
  for (const char* name : {"one", "two", "three"}) {
    EXPECT_EQ(fs::file_size(dl_ / (std::string(name) + ".bin")), 100u) << name;
  }
  // Taking the last request needs at least one on that path, which the wait for completion above
  // guarantees.
  const auto last = [&](const std::string& path) { return server_.requests(path).back(); };
  EXPECT_EQ(last("/one").header("Referer"), page());
  EXPECT_EQ(last("/one").header("X-Token"), "abc");
  // The user's header fills in where the plugin gave none; for "/two" the plugin's own value wins
  // over it.
  EXPECT_EQ(last("/one").header("Accept"), "a/b");
  EXPECT_EQ(last("/two").header("Accept"), "its/own");
  EXPECT_EQ(last("/three").header("Referer"), "http://elsewhere.example/");
  // The engine hands the page's address to the plugin without requesting the page from the server.
  EXPECT_EQ(server_.hits("/page"), 0u);
}

TEST_F(Plugins, AFailingPluginFailsTheAddAndAddsNothing) {
  // The raw strings around the second entry use the delimiter x because the text itself contains a
  // parenthesis followed by a quote, which would end a plain raw string early.
  const std::string answer = R"([{"url":")" + server_.url("/one") + R"x("},{"url":"javascript:alert(1)"}])x";
  ASSERT_TRUE(install("bad.wasm", manifest("bad", "Bad", "1", R"(["127.0.0.1"])"), answer).contains("result"));
  auto added = call("download.add", json::Value{{"url", page()}, {"dir", dl_.string()}});
  ASSERT_TRUE(added.contains("error")) << added.dump();
  EXPECT_EQ(added["error"]["code"], -32000);
  EXPECT_EQ(added["error"]["message"], "plugin: bad: unsupported address javascript:alert(1)");
  EXPECT_EQ(added["error"]["reason"], "plugin_failed");
  // The first entry was a valid address, so a total of 0 shows that entries ahead of the bad one
  // are not kept either.
  EXPECT_EQ(call("download.list", nullptr)["result"]["total"], 0);
}

TEST_F(Plugins, ReplacementAndRemovalChangeWhatTheHookSees) {
  ASSERT_TRUE(install("first name.wasm", manifest("site", "Site", "1", R"(["127.0.0.1"])"),
                      R"([{"url":")" + server_.url("/one") + R"("}])")
                  .contains("result"));
  auto replaced = install("second.wasm", manifest("site", "Site", "2", R"(["127.0.0.1"])"),
                          R"([{"url":")" + server_.url("/two") + R"("}])");
  ASSERT_TRUE(replaced.contains("result")) << replaced.dump();
  // The stored name follows the plugin's id, not the installed path: "first name.wasm" and
  // "second.wasm" both become "site.wasm", so the second takes the place of the first.
  EXPECT_EQ(replaced["result"]["file"], "site.wasm");
  const auto listed = call("plugin.list", nullptr)["result"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["version"], "2");
  EXPECT_EQ(fs::directory_iterator(box_.data_dir() / "plugins")->path().filename(), "site.wasm");

  // Not started, because only the address that the hook put in place of the page matters here.
  auto added = call("download.add", json::Value{{"url", page()}, {"dir", dl_.string()}, {"start", false}});
  ASSERT_TRUE(added.contains("result")) << added.dump();
  auto got = call("download.get", json::Value{{"id", added["result"]["id"]}});
  EXPECT_EQ(got["result"]["url"], server_.url("/two"));

  auto missing = call("plugin.remove", json::Value{{"id", "nope"}});
  EXPECT_EQ(missing["error"]["message"], "not found: plugin nope");
  EXPECT_EQ(call("plugin.remove", json::Value{{"id", "site"}})["result"]["ok"], true);
  EXPECT_EQ(call("plugin.list", nullptr)["result"], json::Value::array());
  // With no plugin the address is added as it was given.
  auto plain = call("download.add", json::Value{{"url", page()}, {"dir", dl_.string()}, {"start", false}});
  ASSERT_TRUE(plain.contains("result")) << plain.dump();
  EXPECT_EQ(call("download.get", json::Value{{"id", plain["result"]["id"]}})["result"]["url"], page());
}

TEST_F(Plugins, LocalHostsAreRefusedWithoutTheTestSwitch) {
  // A running process keeps the environment it was started with, so the switch can be turned off
  // only by stopping the engine and starting it again.
  stop_engine(SIGTERM);
  box_.set("ORVANE_TEST_PLUGIN_LOCAL", "0");
  start_engine_again();
  auto refused = install("site.wasm", manifest("site", "Site", "1", R"(["127.0.0.1"])"));
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["message"], "plugin: hosts must not name this machine or a private network: 127.0.0.1");
}

}  // namespace
}  // namespace orvane::test
