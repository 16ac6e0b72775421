// The real orvane-nmh as a browser drives it (framed messages on its standard input) against the
// real engine, with files served on 127.0.0.1.

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/e2e/rpc_fixture.hpp"
#include "tests/nmh/bridge_process.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

class BridgeE2e : public EngineRpc {
 protected:
  void SetUp() override {
    EngineRpc::SetUp();
    ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  }

  BridgeProcess& bridge() {
    // Started on demand, so that with_desktop() can still change the environment, and again after
    // bridge_ was reset.
    if (!bridge_) bridge_ = start_bridge(install_, box_);
    return *bridge_;
  }

  // A test desktop beside the bridge doing `mode` (see tests/nmh/test_desktop.sh); the next
  // message goes to a bridge started with it.
  void with_desktop(const std::string& mode) {
    // A bridge that is already running wouldn't see the variables set below, so it is ended here
    // and the next exchange() starts a new one.
    bridge_.reset();
    install_.add_desktop();
    box_.set("ORVANE_TEST_UI_READY", (fs::path(ORVANE_NMH_TEST_DIR) / "ui_ready.py").string());
    box_.set("ORVANE_TEST_DESKTOP", mode);
    box_.set("ORVANE_TEST_DESKTOP_LOG", desktop_log().string());
    box_.set("ORVANE_TEST_SOCKET", box_.socket().string());
  }
  fs::path desktop_log() const { return box_.root() / "desktop.log"; }
  // The desktop starts recorded so far, one JSON object each.
  std::vector<json::Value> desktop_starts() const {
    std::vector<json::Value> out;
    // Before the first start there is no log; the stream then yields no lines and the result is
    // empty, which the callers count as no starts.
    std::ifstream in(desktop_log());
    for (std::string line; std::getline(in, line);) out.push_back(*json::parse(line));
    return out;
  }

  json::Value exchange(json::Value message) { return bridge().exchange(message); }

  // Waits for the download to reach `state`; its record then.
  json::Value await_state(const std::string& id, std::string_view state) {
    json::Value record;
    // Events seen earlier count as well, so a state that was reached before this call is found at
    // once. If it never comes, the test is marked as failed and the record is null.
    EXPECT_TRUE(seen_or_await(seen_, [&](const json::Value& e) {
      if (e["type"] != "download.updated" || e["download"]["id"] != id || e["download"]["state"] != state) return false;
      record = e["download"];
      return true;
    })) << id << " never became " << state;
    return record;
  }

  Install install_;
  // Declared after install_, so it is destroyed first and the bridge goes before the folder it was
  // started from.
  std::unique_ptr<BridgeProcess> bridge_;
  HttpServer server_;
  std::vector<json::Value> seen_;
};

TEST_F(BridgeE2e, PingAnswersTheEngineVersionAndEchoesTheRequestId) {
  // The request id is returned as it came, whatever its JSON type: a number here, an object below.
  // Without one the reply still has "rid", as null.
  EXPECT_EQ(exchange({{"type", "ping"}, {"rid", 7}}), (json::Value{{"ok", true}, {"rid", 7}, {"version", "1.0.8"}}));
  EXPECT_EQ(exchange({{"type", "ping"}}), (json::Value{{"ok", true}, {"rid", nullptr}, {"version", "1.0.8"}}));
  EXPECT_EQ(exchange({{"type", "ping"}, {"rid", {{"tab", 3}}}})["rid"], (json::Value{{"tab", 3}}));
}

TEST_F(BridgeE2e, AddedDownloadArrivesWithTheBrowsersContext) {
  // 3 MiB plus 77 bytes, so the length isn't a round number of blocks and a lost tail would show.
  const std::string content = fixture_bytes(0, (3 << 20) + 77);
  // The handler refers to the local content, which must therefore outlive the transfer; waiting
  // for "completed" below sees to that.
  server_.script("/files/setup.bin", [&](const HttpServer::Request& r) { return HttpServer::file_reply(r, content); });
  auto reply = exchange({{"type", "add_download"},
                         {"rid", 1},
                         {"url", server_.url("/files/setup.bin")},
                         {"referer", server_.url("/page.html")},
                         {"user_agent", "TestBrowser/1.0"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const std::string id = reply["id"];
  EXPECT_EQ(reply["ids"], json::Value::array({id}));
  const json::Value done = await_state(id, "completed");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of data on a mismatch.
  EXPECT_TRUE(read_file(fs::path(done["dir"].get<std::string>()) / "setup.bin") == content);
  // The engine may ask for the file more than once, and each of its requests has to carry the
  // browser's headers.
  for (const auto& r : server_.requests("/files/setup.bin")) {
    EXPECT_EQ(r.header("User-Agent"), "TestBrowser/1.0");
    EXPECT_EQ(r.header("Referer"), server_.url("/page.html"));
  }
}

// The bridge passes the page's file name on untested; the engine's name rules keep it inside the
// download folder.
TEST_F(BridgeE2e, FileNameFromThePageStaysInTheDownloadFolder) {
  server_.script("/n.bin", [](const HttpServer::Request& r) { return HttpServer::file_reply(r, "named"); });
  auto reply = exchange({{"type", "add_download"}, {"url", server_.url("/n.bin")}, {"filename", "../../escape.bin"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const json::Value done = await_state(reply["id"], "completed");
  const std::string name = done["filename"];
  // The engine may change the name as it likes as long as no separator is left in it; the next
  // check wants the recognisable part kept.
  EXPECT_EQ(name.find('/'), std::string::npos) << name;
  EXPECT_NE(name.find("escape.bin"), std::string::npos) << name;
  EXPECT_EQ(read_file(fs::path(done["dir"].get<std::string>()) / name), "named");
  // This is where "../../escape.bin" would lead from the download folder: two levels up.
  EXPECT_FALSE(fs::exists(fs::path(done["dir"].get<std::string>()).parent_path().parent_path() / "escape.bin"));
}

TEST_F(BridgeE2e, HeldDownloadAnswersOnceBytesArriveAndAFailedOneIsRemoved) {
  const std::string content = fixture_bytes(0, 1 << 20);
  server_.script("/slow.bin", [&](const HttpServer::Request& r) {
    auto reply = HttpServer::file_reply(r, content);
    // Slowed down so that a held reply can come while the transfer is still under way.
    reply.rate = 256 * 1024;
    return reply;
  });
  server_.script("/gone.bin", [](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 404;
    return r;
  });
  auto held = exchange({{"type", "add_download"}, {"url", server_.url("/slow.bin")}, {"hold", true}});
  ASSERT_EQ(held["ok"], true) << held.dump();
  const auto record = call("download.get", {{"id", held["id"]}})["result"];
  // The reply must not come before the first byte. The transfer may also be over by the time the
  // record is read, so "completed" is accepted.
  EXPECT_TRUE(record["downloaded"].get<std::uint64_t>() > 0 || record["state"] == "completed") << record.dump();

  auto failed = exchange({{"type", "add_download"}, {"url", server_.url("/gone.bin")}, {"hold", true}, {"rid", 2}});
  // The reply gives the error code and no id, since the download it would name is taken away
  // again.
  EXPECT_EQ(failed, (json::Value{{"ok", false}, {"error", "http_404"}, {"rid", 2}}));
  auto list = call("download.list", {{"search", "gone.bin"}})["result"];
  EXPECT_EQ(list["total"], 0) << "the failed held download stayed: " << list.dump();
}

TEST_F(BridgeE2e, BatchAddsEveryLinkUnstartedAndRecentListsFive) {
  json::Value items = json::Value::array();
  for (int i = 0; i < 6; ++i) {
    const std::string path = "/batch/" + std::to_string(i) + ".bin";
    server_.serve(path, "data " + std::to_string(i));
    // Both forms of an item are mixed: even numbers are objects with a "url", odd ones are pairs
    // of address and file name.
    items.push_back(i % 2 ? json::Value::array({server_.url(path), "named" + std::to_string(i) + ".bin"})
                          : json::Value{{"url", server_.url(path)}});
  }
  auto reply = exchange({{"type", "add_batch"}, {"items", items}, {"cookies", "s=1"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  ASSERT_EQ(reply["ids"].size(), 6u);
  // The ids follow the order of the items; index 1 is the first of the pair form.
  EXPECT_EQ(call("download.get", {{"id", reply["ids"][1]}})["result"]["url"], server_.url("/batch/1.bin"));

  auto recent = exchange({{"type", "get_recent"}});
  ASSERT_EQ(recent["ok"], true) << recent.dump();
  EXPECT_FALSE(recent.contains("total"));
  // Six were added, so five shows the limit at work.
  ASSERT_EQ(recent["items"].size(), 5u);
  for (const auto& item : recent["items"]) EXPECT_EQ(item.size(), 27u) << item.dump();

  // Nothing of a refused batch reaches the engine.
  EXPECT_EQ(exchange({{"type", "add_batch"}, {"items", json::Value::array()}})["error"], "invalid links");
  EXPECT_EQ(exchange({{"type", "add_batch"}, {"items", json::Value::array({{{"url", "mailto:a@b"}}})}})["error"],
            "invalid links");
  // Still the six from the first batch: neither refused one added a download.
  EXPECT_EQ(call("download.list", json::Value::object())["result"]["total"], 6);
}

TEST_F(BridgeE2e, FailedDownloadWithAnExpiredLinkContinuesFromTheNewAddress) {
  const std::string content = fixture_bytes(0, (2 << 20) + 5);
  // The old address answers the probe, then refuses the transfer.
  server_.script("/old/Report.pdf", [&](const HttpServer::Request& r) {
    // The probe asks for the first byte alone. The engine thus learns the size, which the new link
    // is matched with below, before the transfer fails with 403.
    if (r.header("Range") == "bytes=0-0") return HttpServer::file_reply(r, content);
    HttpServer::Response refused;
    refused.status = 403;
    return refused;
  });
  server_.script("/new/report.pdf", [&](const HttpServer::Request& r) { return HttpServer::file_reply(r, content); });
  auto first = exchange({{"type", "add_download"}, {"url", server_.url("/old/Report.pdf")}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  const std::string id = first["id"];
  EXPECT_EQ(await_state(id, "failed")["error_code"], "http_403");

  // The new address has the name in other letter case, plus a query, and gives the size of the
  // same file. It must still be taken for the failed download.
  auto relinked = exchange({{"type", "add_download"},
                            {"url", server_.url("/new/report.pdf?token=2")},
                            {"size", content.size()},
                            {"rid", 5}});
  // The old id comes back with "refreshed" instead of a list of new ids.
  EXPECT_EQ(relinked, (json::Value{{"id", id}, {"ok", true}, {"refreshed", true}, {"rid", 5}}));
  const json::Value done = await_state(id, "completed");
  EXPECT_EQ(done["url"], server_.url("/new/report.pdf?token=2"));
  // The file name is taken from the record, so the test doesn't settle which spelling, "Report" or
  // "report", is kept.
  EXPECT_TRUE(read_file(fs::path(done["dir"].get<std::string>()) / done["filename"].get<std::string>()) == content);
  EXPECT_GT(server_.hits("/new/report.pdf"), 0u);
  EXPECT_EQ(call("download.list", json::Value::object())["result"]["total"], 1) << "a second download was added";
}

TEST_F(BridgeE2e, HostListsAreEditedInPlace) {
  auto set = [&](const char* host, bool blocked) {
    return exchange({{"type", "set_site_blocked"}, {"host", host}, {"blocked", blocked}});
  };
  // The host is trimmed and put in lower case before it is stored, so later edits find it in any
  // spelling.
  EXPECT_EQ(set("  Ads.Example.COM ", true)["blocklist"], json::Value::array({"ads.example.com"}));
  EXPECT_EQ(set("*.track.test", true)["blocklist"], json::Value::array({"ads.example.com", "*.track.test"}));
  // Once at most, moved to the end.
  EXPECT_EQ(set("ads.example.com", true)["blocklist"], json::Value::array({"*.track.test", "ads.example.com"}));
  // Removal takes out the entry with the same text; the other one stays.
  EXPECT_EQ(set("*.track.test", false)["blocklist"], json::Value::array({"ads.example.com"}));
  EXPECT_EQ(set("a_b.test", true)["error"], "invalid host");
  // Read from the engine itself: the edits are stored there, and the refused host with the
  // underscore left no trace.
  EXPECT_EQ(call("settings.get", {{"keys", {"browser.blocklist"}}})["result"]["browser.blocklist"],
            json::Value::array({"ads.example.com"}));

  // The other list is edited in the same manner, but its reply calls it "hosts".
  auto hidden = exchange({{"type", "set_video_button_hidden"}, {"host", "video.test"}, {"hidden", true}});
  EXPECT_EQ(hidden["hosts"], json::Value::array({"video.test"}));

  auto settings = exchange({{"type", "get_settings"}})["settings"];
  EXPECT_EQ(settings.size(), 9u) << settings.dump();
  EXPECT_EQ(settings["browser.blocklist"], json::Value::array({"ads.example.com"}));
  EXPECT_EQ(settings["browser.video_button_exclude"], json::Value::array({"video.test"}));
  EXPECT_EQ(settings["media.min_duration"], 30);
}

TEST_F(BridgeE2e, EngineRefusalsReachTheExtensionAsTheirText) {
  // Each of these messages has one bad field, such as the space in the proxy's host, and gets a
  // short fixed text for it.
  EXPECT_EQ(exchange({{"type", "add_download"}, {"url", "https://a.test/x"}, {"proxy", "http://p .test"}})["error"],
            "invalid proxy");
  EXPECT_EQ(exchange({{"type", "report_media"}, {"url", "https://a.test/v.m3u8"}, {"kind", "ftp"}})["error"],
            "invalid kind");
  EXPECT_EQ(exchange({{"type", "add_video"}, {"url", "https://a.test/v"}, {"audio_only", "wav"}})["error"],
            "invalid format");
  // The engine's own refusal comes as its message alone: a Metalink address the engine can't fetch.
  const auto refusal = call("download.addMetalink", json::Value{{"url", "https://a.test/list.meta4"}});
  // The engine is asked directly first, and its text becomes the expected one. The test thus
  // checks that the bridge passes it on unchanged without fixing the wording.
  ASSERT_TRUE(refusal["error"]["message"].is_string()) << refusal.dump();
  EXPECT_EQ(exchange({{"type", "add_download"}, {"url", "https://a.test/list.meta4"}, {"rid", 3}}),
            (json::Value{{"ok", false}, {"error", refusal["error"]["message"]}, {"rid", 3}}));
  // A failed message drops the connection; the next one connects again.
  EXPECT_EQ(exchange({{"type", "ping"}})["ok"], true);
}

TEST_F(BridgeE2e, DialogsWaitForTheDesktopsWebInterface) {
  with_desktop("ready");
  auto reply = exchange({{"type", "open_links"},
                         {"page_url", "https://site.test/list"},
                         {"links", {"https://site.test/a.zip", "mailto:x@site.test", "http://site.test/b.zip"}}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  json::Value opened;
  ASSERT_TRUE(seen_or_await(seen_, [&](const json::Value& e) {
    if (e["type"] != "ui.open") return false;
    opened = e;
    return true;
  }));
  EXPECT_EQ(opened["screen"], "grabber");
  // The mailto link is dropped and the others keep their order. The page's address serves both as
  // referer and as start_url.
  EXPECT_EQ(opened["payload"], (json::Value{{"links", {"https://site.test/a.zip", "http://site.test/b.zip"}},
                                            {"referer", "https://site.test/list"},
                                            {"start_url", "https://site.test/list"}}));
  const auto starts = desktop_starts();
  ASSERT_EQ(starts.size(), 1u);
  // For a dialog the desktop is started once, in the background, and the "ui.open" event tells it
  // what to show.
  EXPECT_EQ(starts[0]["args"], json::Value::array({"--background"}));
  // The browser's message channel is not the desktop's.
  EXPECT_EQ(starts[0]["stdin"], "/dev/null");
  EXPECT_EQ(starts[0]["stdout"], "/dev/null");
}

TEST_F(BridgeE2e, DesktopThatEndsDecidesByItsExitCode) {
  // Run before with_desktop(), while no desktop stands beside the bridge.
  EXPECT_EQ(exchange({{"type", "open_video"}, {"url", "https://v.test/watch"}})["error"], "the ORVANE app is not installed");
  with_desktop("exit:3");
  EXPECT_EQ(exchange({{"type", "open_video"}, {"url", "https://v.test/watch"}})["error"],
            "cannot open ORVANE: it ended with exit code 3");
  // The referer has no scheme, so the message is refused before a desktop is started; the count at
  // the end depends on this.
  EXPECT_EQ(exchange({{"type", "open_video"}, {"url", "https://v.test/watch"}, {"referer", "v.test"}})["error"],
            "invalid URL");
  // The desktop is already in place, so a new mode and a new bridge that picks it up are enough.
  bridge_.reset();
  box_.set("ORVANE_TEST_DESKTOP", "exit:0");
  auto reply = exchange({{"type", "open_video"}, {"url", "https://v.test/watch"}, {"user_agent", "UA"}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  // An exit code of 0 isn't a failure: the dialog is still announced. The headers are compared as
  // a whole, so nothing but the user agent may be in them.
  ASSERT_TRUE(seen_or_await(seen_, [&](const json::Value& e) {
    return e["type"] == "ui.open" && e["screen"] == "video" && e["payload"]["url"] == "https://v.test/watch" &&
           e["payload"]["headers"] == json::Value{{"User-Agent", "UA"}};
  }));
  // One start with exit:3 and one with exit:0.
  EXPECT_EQ(desktop_starts().size(), 2u) << "the refused referer started the desktop";
}

TEST_F(BridgeE2e, OpeningTheAppAndConfirmingStartTheDesktop) {
  with_desktop("stay");
  // The reply comes although the desktop keeps running in this mode.
  EXPECT_EQ(exchange({{"type", "open_app"}, {"rid", 1}}), (json::Value{{"ok", true}, {"rid", 1}}));
  server_.serve("/c.bin", "confirm me");
  auto added = exchange({{"type", "add_download"}, {"url", server_.url("/c.bin")}});
  ASSERT_EQ(added["ok"], true) << added.dump();
  ASSERT_TRUE(seen_or_await(seen_, [&](const json::Value& e) {
    return e["type"] == "download.confirm" && e["download"]["id"] == added["id"];
  }));
  // One start is for open_app and one for the download's confirmation. They may be logged after
  // the replies, hence the poll.
  ASSERT_TRUE(eventually([&] { return desktop_starts().size() == 2; }, "two desktop starts recorded"));
  // The two run side by side: either may record first.
  std::vector<json::Value> args;
  for (const auto& s : desktop_starts()) {
    args.push_back(s["args"]);
    EXPECT_EQ(s["stdout"], "/dev/null");
  }
  // Sorting makes the order of arrival irrelevant: an empty list sorts before one with an element.
  std::sort(args.begin(), args.end());
  EXPECT_EQ(args, (std::vector<json::Value>{json::Value::array(), json::Value::array({"--background"})}));

  // With the setting off, nothing is started and the download goes ahead.
  ASSERT_EQ(call("settings.set", {{"values", {{"download.show_confirm", false}}}})["result"]["ok"], true);
  server_.script("/d.bin", [](const HttpServer::Request& r) { return HttpServer::file_reply(r, "no dialog"); });
  auto direct = exchange({{"type", "add_download"}, {"url", server_.url("/d.bin")}});
  await_state(direct["id"], "completed");
  // Checked after the download has completed, which gives an unwanted start time to show up in the
  // log.
  EXPECT_EQ(desktop_starts().size(), 2u);
}

// A real browser: headless Chromium with the test extension, which sends one ping through the
// bridge that --register made known and hands the reply back as a host-list entry.
TEST_F(BridgeE2e, ChromiumExchangesAPingThroughTheRegisteredBridge) {
  const fs::path browser = "/usr/bin/chromium";
  if (!fs::exists(browser)) GTEST_SKIP() << "Debian's chromium package is not installed";
  auto registration = start_bridge(install_, box_, {"--register"});
  // No exit status is treated as exit code 1, so a registration that hangs fails here.
  ASSERT_TRUE(registration->wait_exit().value_or(ExitStatus{1}).exited_with(0)) << registration->error_text();

  // Chromium reads the hosts of its profile folder, which is where the registration put ours.
  auto& chromium = *engines_.emplace_back(start_program(
      browser, box_,
      // Recent builds take --load-extension only with this feature off.
      {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--disable-features=DisableLoadExtensionCommandLineSwitch",
       "--user-data-dir=" + (box_.root() / "config" / "chromium").string(),
       "--load-extension=" + (fs::path(ORVANE_NMH_TEST_DIR) / "extension").string(), "about:blank"}));
  json::Value blocklist;
  ASSERT_TRUE(eventually(
      [&] {
        blocklist = call("settings.get", {{"keys", {"browser.blocklist"}}})["result"]["browser.blocklist"];
        // The list starts out empty, so the first entry in it is the extension's message. The long
        // limit covers the start of a whole browser.
        return !blocklist.empty();
      },
      "the extension's answer", std::chrono::seconds(60)))
      << chromium.output();
  // The entry is the reply to the ping written as a host name: "ok" and the engine's version.
  EXPECT_EQ(blocklist, json::Value::array({"ok.from-chromium.1.0.8"}));
  chromium.send_signal(SIGTERM);
}

// No engine runs: the bridge starts the one beside it.
class BridgeAlone : public EngineFixture {
 protected:
  // The shutdown comes before the base TearDown, while the sandbox and its socket are still there.
  // If nothing answers on the socket, as when no engine could be started, there is nothing to
  // stop.
  void TearDown() override {
    // The engine the bridge started runs on its own; it is asked to stop.
    if (auto c = FrameClient::connect(box_.socket())) {
      c->send(json::Value{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "system.shutdown"}});
      (void)c->read_message();
      // The socket refusing connections is taken as the sign that the engine has ended; the reply
      // alone would come too early.
      EXPECT_TRUE(wait_until([&] { return !FrameClient::connect(box_.socket()); })) << "the engine did not stop";
    }
    EngineFixture::TearDown();
  }

  Sandbox box_;
  Install install_;
};

TEST_F(BridgeAlone, FirstMessageStartsTheEngine) {
  // Puts an engine beside the bridge without starting it.
  install_.add_engine();
  auto bridge = start_bridge(install_, box_);
  // The first message gets a normal answer, so the bridge holds it until the engine it started is
  // able to reply.
  EXPECT_EQ(bridge->exchange({{"type", "ping"}}), (json::Value{{"ok", true}, {"rid", nullptr}, {"version", "1.0.8"}}));
  // A connection that doesn't go through the bridge shows that the engine listens on the sandbox's
  // own socket.
  EXPECT_TRUE(FrameClient::connect(box_.socket()).has_value());
}

TEST_F(BridgeAlone, WithoutAnEngineToStartTheMessageFails) {
  auto bridge = start_bridge(install_, box_);
  // Without add_engine() there is no program to start, so the system's "no such file" error,
  // number 2, ends up in the text of the reply.
  EXPECT_EQ(bridge->exchange({{"type", "open_app"}}),
            (json::Value{{"ok", false}, {"rid", nullptr}, {"error", "ORVANE is not running: No such file or directory (os error 2)"}}));
}

}  // namespace
}  // namespace orvane::test
