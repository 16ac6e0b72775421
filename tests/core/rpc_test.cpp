#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/support/manager_view.hpp"
#include "core/rpc/dispatch.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;

class Dispatch : public ::testing::Test {
 protected:
  RpcResult call(std::string method, std::string_view params = "null") {
    return run(dispatch_rpc(manager_, std::move(method), parsed(params)));
  }

  RpcText call_text(std::string method, std::string_view params = "null") {
    return run(dispatch_rpc_text(manager_, std::move(method), parsed(params)));
  }

  static json::Value parsed(std::string_view params) {
    auto value = json::parse(params);
    EXPECT_TRUE(value) << params;
    return value ? std::move(*value) : json::Value();
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  static std::shared_ptr<ManagerCore> make_manager(asio::io_context& io, const std::filesystem::path& dir) {
    auto db = open_database(dir / "orvane.db");
    EXPECT_TRUE(db);
    return std::make_shared<ManagerCore>(io.get_executor(), "/tmp/orvane-data", std::move(*db), locks(),
                                     std::make_unique<platform::MemoryCredentialStore>());
  }

  static const PolicyLocks& locks() {
    static const PolicyLocks l;
    return l;
  }

  orvane::test::TempDir dir_{"orvane-rpc-"};
  asio::io_context io_;
  std::shared_ptr<ManagerCore> manager_ = make_manager(io_, dir_.path());
};

TEST(MethodTable, HoldsEveryNameOnce) {
  const auto names = method_names();
  EXPECT_EQ(names.size(), 72u);
  const std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (auto n : {"download.add", "category.list", "grabber.projects.delete", "logins.setProxyPassword", "ui.open"}) {
    EXPECT_TRUE(unique.contains(n)) << n;
  }
  EXPECT_FALSE(unique.contains("events.subscribe"));
}

TEST(MethodTable, EveryFamilyIsWiredAndSocketOnlyNamesAreNot) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"download.add", true},    {"download.refreshLink", true}, {"queue.stop", true},
      {"schedule.set", true},    {"settings.locked", true},      {"speed.setGlobal", true},
      {"system.info", true},     {"system.shutdown", true},      {"system.cleanOrphans", true},
      {"net.interfaces", true},  {"ui.open", true},              {"category.delete", true},
      {"log.query", true},       {"log.report", true},           {"quota.get", true},
      {"stats.get", true},       {"download.addMetalink", true},
      {"download.syncCheck", true}, {"logins.setProxyPassword", true}, {"torrent.details", true}, {"plugin.remove", true},
      {"events.subscribe", false},   {"helpers.status", true},       {"helpers.update", true},
      {"grabber.run", true},         {"grabber.projects.delete", true},
      {"archive.extract", true},     {"import.preview", true},       {"export.run", true},
      {"media.report", true},        {"media.convert", true},        {"media.add", true},
      {"media.extract", true},
  };
  for (const auto& [name, wired] : cases) EXPECT_EQ(method_is_wired(name), wired) << name;
  const auto names = method_names();
  const auto wired = std::count_if(names.begin(), names.end(), [](std::string_view n) { return method_is_wired(n); });
  EXPECT_EQ(wired, 72);
}

TEST(MethodTable, FamilyOfAName) {
  constexpr std::array<std::string_view, 2> media{"media", "helpers"};
  EXPECT_TRUE(method_family_is("media.add", media));
  EXPECT_TRUE(method_family_is("helpers", media));
  EXPECT_FALSE(method_family_is("mediax.add", media));
  EXPECT_FALSE(method_family_is("Media.add", media));
  constexpr std::array<std::string_view, 1> grabber{"grabber"};
  EXPECT_TRUE(method_family_is("grabber.projects.list", grabber));
}

TEST_F(Dispatch, UnknownNamesAnswerWithTheNameAsSent) {
  for (std::string name : {"media", "System.info", "system.info ", "", "download.ADD", "events.subscribe"}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), (proto::RpcError{-32601, "unknown method: " + name, std::nullopt}));
  }
}

// The socket sends a result's text, which the list writes without building its value: the bytes
// must be the value's for rows with every column set or NULL, unicode, passwords to hide, filters,
// pages and errors.
TEST_F(Dispatch, ResultTextsAreTheBytesOfTheirValues) {
  const auto seeded = manager_->with_database([](Database& db) {
    return db.exec(R"sql(
      INSERT INTO downloads (id, url, filename, dir, state, added_at) VALUES
        ('a', 'https://plain.test/a', 'a.bin', '/d', 'paused', 5);
      INSERT INTO downloads (id, url, final_url, referer, filename, dir, size, downloaded, state, error_code,
          error_message, kind, mime, resumable, category_id, queue_id, queue_order, priority, connections,
          speed_limit, description, added_at, completed_at, post_body, post_type, sync, synced_at, mirrors) VALUES
        ('b', 'http://user:secret@h.test/f', 'https://u:p@cdn.test/f?q="x"', 'https://r.test/', '日本 "q" \ é.iso',
          '/home/ü', 9223372036854775807, 12, 'queued', 'http_403', 'line
break	tab', 'torrent', 'text/plain', 1, 1, 1, 0, -3, 16, 0, 'ctl ' || char(1) || char(31) || char(127),
          -9223372036854775808, 0, x'00ff', 'application/octet-stream', 1, 7,
          '["https://m:pw@m.test/a","","x"]'),
        ('c', 'ftp://h.test/é', 'ftp://h.test/é', NULL, 'c', '/d', 0, 0, 'failed', NULL, NULL, 'ftp', NULL, 0,
          NULL, 1, NULL, 1, NULL, NULL, '', 5, NULL, NULL, NULL, 0, NULL, 'not json');
    )sql");
  });
  ASSERT_TRUE(seeded) << seeded.error().display();
  const auto expect_same = [&](const std::string& method, std::string_view params) {
    SCOPED_TRACE(method + " " + std::string(params));
    const auto value = call(method, params);
    const auto text = call_text(method, params);
    ASSERT_EQ(text.has_value(), value.has_value());
    if (value) {
      EXPECT_EQ(*text, json::dump(*value));
    } else {
      EXPECT_EQ(text.error(), value.error());
    }
  };

  for (std::string_view params : {"null", "{}", R"({"offset":1,"limit":2})", R"({"limit":0})", R"({"offset":9})",
                                  R"({"states":["queued","failed"]})", R"({"search":"日本"})", R"({"queue":1})",
                                  R"({"states":"queued"})", R"({"limit":-1})"}) {
    expect_same("download.list", params);
  }
  const auto all = call("download.list");
  ASSERT_TRUE(all);
  ASSERT_EQ((*all)["total"], 3);
  EXPECT_EQ((*all)["items"][2]["url"], "http://user:***@h.test/f") << "the queued row comes last, password hidden";
  EXPECT_EQ((*all)["items"][2]["final_url"], "https://cdn.test/f?q=%22x%22");
  EXPECT_EQ((*all)["items"][2]["mirrors"], json::Value::array({"https://m:***@m.test/a", "", "x"}));

  expect_same("system.info", "null");
  expect_same("download.get", R"({"id":"b"})");
  expect_same("download.get", R"({"id":"none"})");
  expect_same("nope.method", "{}");
}

TEST_F(Dispatch, SpeedMethodsSetTheGlobalLimiter) {
  ASSERT_TRUE(call("speed.setGlobal", R"({"bytes_per_sec":5000})"));
  EXPECT_EQ(manager_->global_limiter()->rate(), 5000u);
  ASSERT_TRUE(call("settings.set", R"({"values":{"speed.global_limit":7000}})"));
  EXPECT_EQ(manager_->global_limiter()->rate(), 7000u);
  ASSERT_TRUE(call("speed.setGlobal", "{}"));
  EXPECT_EQ(manager_->global_limiter()->rate(), 0u);
}

TEST_F(Dispatch, SystemInfoIgnoresParams) {
  auto r = call("system.info", "[1, 2]");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::dump(*r),
            R"({"data_dir":"/tmp/orvane-data","ffmpeg":null,"os":"linux","ui_ready_at":null,"version":"1.0.8","ytdlp":null})");
  ASSERT_TRUE(call("system.uiReady"));
  auto after = call("system.info");
  ASSERT_TRUE(after);
  EXPECT_TRUE((*after)["ui_ready_at"].is_number_integer());
  EXPECT_GT((*after)["ui_ready_at"].get<std::int64_t>(), 0);
}

TEST_F(Dispatch, UiOpenChecksAndEmits) {
  auto receiver = manager_->events().subscribe();
  struct Case {
    const char* params;
    std::optional<proto::RpcError> error;
  };
  const std::vector<Case> cases = {
      {R"({"screen":"batch"})", std::nullopt},
      {R"(["video", {"b": 1, "a": [2]}])", std::nullopt},
      {R"({"screen":"Add"})", proto::RpcError{-32000, "unknown screen: Add", "invalid"}},
      {R"({"screen":5})", proto::RpcError{-32602, "invalid type: integer `5`, expected a string", std::nullopt}},
      {R"([])", proto::RpcError{-32602, "invalid length 0, expected struct UiOpenParams with 2 elements", std::nullopt}},
      {R"(null)", proto::RpcError{-32602, "missing field `screen`", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = call("ui.open", c.params);
    if (c.error) {
      ASSERT_FALSE(r) << c.params;
      EXPECT_EQ(r.error(), *c.error) << c.params;
    } else {
      ASSERT_TRUE(r) << c.params;
      EXPECT_EQ(json::dump(*r), R"({"ok":true})");
    }
  }
  auto first = asio::co_spawn(io_, receiver.recv(), asio::use_future);
  io_.restart();
  io_.run();
  EXPECT_EQ(json::dump(proto::event_to_json_value(std::get<proto::Event>(first.get()))),
            R"({"payload":null,"screen":"batch","type":"ui.open"})");
  auto second = asio::co_spawn(io_, receiver.recv(), asio::use_future);
  io_.restart();
  io_.run();
  EXPECT_EQ(proto::event_to_json_text(std::get<proto::Event>(second.get())),
            R"({"type":"ui.open","screen":"video","payload":{"a":[2],"b":1}})");
}

TEST_F(Dispatch, DiskFreeWalksUpToAnExistingFolder) {
  auto r = call("system.diskFree", R"({"path":"/tmp/no/such/folder/here"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["bytes"].is_number_unsigned()) << json::dump(*r);
  auto missing = call("system.diskFree", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `path`");
}

TEST_F(Dispatch, SettingsStoreAllOrNothingAndAnnounceOnce) {
  auto receiver = manager_->events().subscribe();
  auto all = call("settings.get");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 101u);

  auto bad = call("settings.set", R"({"values":{"conn.per_download":4,"queue.resume_on_start":"yes"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32000);
  EXPECT_EQ(bad.error().reason, "invalid");
  auto unchanged = call("settings.get", R"({"keys":["conn.per_download"]})");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ((*unchanged)["conn.per_download"], 8);

  ASSERT_TRUE(call("settings.set", R"({"values":{"conn.per_download":4,"queue.resume_on_start":false}})"));
  auto changed = call("settings.get", R"({"keys":["conn.per_download"]})");
  EXPECT_EQ((*changed)["conn.per_download"], 4);
  ASSERT_TRUE(call("speed.setGlobal", R"({"bytes_per_sec":1024})"));

  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto next = asio::co_spawn(io_, receiver.recv(), asio::use_future);
    io_.restart();
    io_.run();
    seen.push_back(json::dump(proto::event_to_json_value(std::get<proto::Event>(next.get()))));
  }
  EXPECT_EQ(seen[0], R"({"type":"settings.changed","values":{"conn.per_download":4,"queue.resume_on_start":false}})");
  EXPECT_EQ(seen[1], R"({"type":"settings.changed","values":{"speed.global_limit":1024}})");
  auto locked = call("settings.locked");
  ASSERT_TRUE(locked);
  EXPECT_EQ(json::dump(*locked), "[]");
}

TEST_F(Dispatch, ShutdownAnswersAndCancelsTheToken) {
  auto r = call("system.shutdown");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::dump(*r), R"({"ok":true})");
  EXPECT_TRUE(manager_->shutdown_token().is_cancelled());
  EXPECT_TRUE(manager_->shutting_down());
}

}  // namespace
}  // namespace orvane::core
