#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/db/database.hpp"
#include "log/log.hpp"
#include "core/diagnostics/report.hpp"
#include "core/diagnostics/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core {
namespace {

using proto::LogEntry;
using proto::LogLevel;
using Level = orvane::log::Level;
using Field = orvane::log::Field;

std::optional<LogEntry> entry_for(Level level, std::string_view target, std::string_view message,
                                  const std::vector<Field>& fields, LogLevel store_level = LogLevel::Info) {
  return log_entry_from_record({1234, level, target, message, fields}, store_level);
}

TEST(LogLayer, KeepsTheEngineOwnEventsUpToTheStoredLevel) {
  struct Case {
    Level event;
    LogLevel store;
    const char* target;
    bool kept;
  };
  const std::vector<Case> cases = {
      {Level::Debug, LogLevel::Info, "orvaned", false},
      {Level::Info, LogLevel::Info, "orvaned", true},
      {Level::Error, LogLevel::Info, "orvane_core::net", true},
      {Level::Warn, LogLevel::Error, "orvane_core::net", false},
      {Level::Error, LogLevel::Error, "orvane_core::net", true},
      {Level::Debug, LogLevel::Debug, "orvane_core::net", true},
      {Level::Trace, LogLevel::Debug, "orvane_core::net", false},
      {Level::Error, LogLevel::Debug, "libcurl", false},
      {Level::Error, LogLevel::Debug, "asio::detail", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_for(c.event, c.target, "m", {}, c.store).has_value(), c.kept)
        << c.target << " " << static_cast<int>(c.event) << " at " << static_cast<int>(c.store);
  }
}

TEST(LogLayer, ComponentIsTheSecondPieceOfTheTarget) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"orvane_core::manager::scheduler", "manager"},
      {"orvane_core::media::ytdlp", "media"},
      {"orvaned::rest", "rest"},
      {"orvaned", "orvaned"},
      {"orvane_core::", ""},
  };
  for (const auto& [target, component] : cases) {
    auto e = entry_for(Level::Info, target, "m", {});
    ASSERT_TRUE(e) << target;
    EXPECT_EQ(e->component, component) << target;
  }
}

TEST(LogLayer, FieldsBecomeMessageAndDownloadId) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::string message;
    std::optional<std::string> download_id;
  };
  const std::vector<Case> cases = {
      {"plain fields", {{"bytes", "12", false}, {"url", "http://h/f"}}, "start bytes=12 url=http://h/f", std::nullopt},
      {"id then download_id", {{"id", "a1"}, {"download_id", "b2"}}, "start download_id=b2", "a1"},
      {"download_id then id", {{"download_id", "b2"}, {"id", "a1"}}, "start id=a1", "b2"},
      {"numeric id is a field", {orvane::log::num("id", 7)}, "start id=7", std::nullopt},
      {"numeric id, then a text one", {orvane::log::num("id", 7), {"id", "t"}}, "start id=7", "t"},
      {"secret names in any case",
       {{"Access_Token", "abc"}, {"tokens_total", "5", false}, {"db_password", ""}, {"clientSecret", "x"},
        {"authorization_header", "Basic"}, {"Set-Cookie", "s=1"}},
       "start Access_Token=*** tokens_total=*** db_password=*** clientSecret=*** authorization_header=*** "
       "Set-Cookie=***",
       std::nullopt},
      {"flags in plain form", {orvane::log::num("resumable", true)}, "start resumable=true", std::nullopt},
      {"the text is redacted", {{"url", "https://bob:hunter2@example.test/f?token=abc&x=1"}},
       "start url=https://***@example.test/f?token=***&x=1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = entry_for(Level::Info, "orvane_core::manager", "start", c.fields);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->message, c.message) << c.name;
    EXPECT_EQ(e->download_id, c.download_id) << c.name;
    EXPECT_EQ(e->ts, 1234) << c.name;
  }
}

TEST(LogLayer, ConsoleMasksSecretFieldsToo) {
  const std::vector<Field> fields{{"session_token", "plain-looking-value"}, {"id", "d1"}};
  const std::string line = orvane::log::format_line({0, Level::Info, "orvaned", "hello", fields});
  EXPECT_NE(line.find("session_token=*** id=d1"), std::string::npos) << line;
  EXPECT_EQ(line.find("plain-looking-value"), std::string::npos) << line;
}

TEST(LogSettings, LevelAndRetentionValues) {
  const std::vector<std::pair<json::Value, LogLevel>> levels = {
      {"error", LogLevel::Error}, {"warn", LogLevel::Warn},  {"debug", LogLevel::Debug},
      {"info", LogLevel::Info},   {"DEBUG", LogLevel::Info}, {"trace", LogLevel::Info},
      {nullptr, LogLevel::Info},  {3, LogLevel::Info},
  };
  for (const auto& [value, level] : levels) {
    parse_log_level("error");
    parse_log_level(value);
    EXPECT_EQ(current_log_level(), level) << value.dump();
  }
  parse_log_level("info");

  auto parsed = [](std::string_view text) { return *json::parse(text); };
  const std::vector<std::pair<json::Value, std::int64_t>> retention = {
      {parsed("7"), 7},       {parsed("0"), 1},     {parsed("-5"), 1},     {parsed("30.0"), 14}, {parsed("3e1"), 14},
      {parsed("\"7\""), 14},  {parsed("null"), 14}, {json::Value(), 14},   {parsed("365"), 365},
      {parsed("18446744073709551615"), 14},
  };
  for (const auto& [value, days] : retention) EXPECT_EQ(log_retention_days(value), days) << value.dump();
}

TEST(LogSettings, ApplyChangesOnlyWhatTheChangeHolds) {
  parse_log_level("warn");
  apply_log_settings(json::Value{{"advanced.crash_reports", true}});
  EXPECT_EQ(current_log_level(), LogLevel::Warn);
  EXPECT_TRUE(crash_reports_enabled());
  apply_log_settings(json::Value{{"advanced.log_level", "debug"}, {"advanced.crash_reports", "yes"}});
  EXPECT_EQ(current_log_level(), LogLevel::Debug);
  EXPECT_FALSE(crash_reports_enabled());
  parse_log_level("info");
}

class LogRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_database(dir_.path() / "orvane.db");
    ASSERT_TRUE(db) << db.error().display();
    db_ = std::move(*db);
  }

  void add(std::int64_t ts, LogLevel level, std::string component, std::string message,
           std::optional<std::string> id = std::nullopt) {
    ASSERT_TRUE(insert_log_entry(db_, {ts, level, std::move(component), std::move(message), std::move(id)}));
  }

  std::vector<std::string> messages(const proto::LogQueryParams& p) {
    auto r = query_logs(db_, p);
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : *r) out.push_back(e.message);
    }
    return out;
  }

  orvane::test::TempDir dir_;
  Database db_;
};

TEST_F(LogRows, FiltersNewestFirst) {
  add(5, LogLevel::Debug, "net", "d1", "x");
  add(5, LogLevel::Info, "net", "i1");
  add(5, LogLevel::Warn, "manager", "w1", "x");
  add(5, LogLevel::Error, "net", "e1", "y");
  add(5, LogLevel::Info, "netx", "i2", "x");

  struct Case {
    const char* name;
    proto::LogQueryParams params;
    std::vector<std::string> expected;
  };
  auto with = [](auto f) {
    proto::LogQueryParams p;
    f(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"all, newest first with equal times", {}, {"i2", "e1", "w1", "i1", "d1"}},
      {"warn and worse", with([](auto& p) { p.level = LogLevel::Warn; }), {"e1", "w1"}},
      {"error only", with([](auto& p) { p.level = LogLevel::Error; }), {"e1"}},
      {"component exactly", with([](auto& p) { p.component = "net"; }), {"e1", "i1", "d1"}},
      {"download exactly; entries without one left out", with([](auto& p) { p.download_id = "x"; }),
       {"i2", "w1", "d1"}},
      {"limit", with([](auto& p) { p.limit = 2; }), {"i2", "e1"}},
      {"limit 0", with([](auto& p) { p.limit = 0; }), {}},
      {"empty search matches all", with([](auto& p) { p.search = ""; }), {"i2", "e1", "w1", "i1", "d1"}},
      {"search is case-blind", with([](auto& p) { p.search = "E1"; }), {"e1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(messages(c.params), c.expected) << c.name;
}

TEST_F(LogRows, SearchWildcardsMatchThemselves) {
  for (const char* m : {"100% done", "100x done", "a_b", "axb", "c:\\dir", "c:/dir", "plain"}) {
    add(1, LogLevel::Info, "c", m);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"0%", {"100% done"}},
      {"a_b", {"a_b"}},
      {"\\", {"c:\\dir"}},
      {"%", {"100% done"}},
      {"_", {"a_b"}},
  };
  for (const auto& [search, expected] : cases) {
    proto::LogQueryParams p;
    p.search = search;
    EXPECT_EQ(messages(p), expected) << search;
  }
}

TEST_F(LogRows, Limits) {
  ASSERT_TRUE(db_.exec("BEGIN"));
  for (int i = 0; i < 10050; ++i) add(i, LogLevel::Info, "c", std::to_string(i));
  ASSERT_TRUE(db_.exec("COMMIT"));
  EXPECT_EQ(messages({}).size(), kDefaultLogQueryLimit);
  proto::LogQueryParams big;
  big.limit = 20000;
  const auto all = messages(big);
  ASSERT_EQ(all.size(), kMaxLogQueryLimit);
  EXPECT_EQ(all.front(), "10049");
}

TEST_F(LogRows, PurgeRemovesOnlyOlderRows) {
  add(999, LogLevel::Info, "c", "old");
  add(1000, LogLevel::Info, "c", "at the cut-off");
  add(5000, LogLevel::Info, "c", "new");
  ASSERT_TRUE(purge_logs_before(db_, 1000));
  EXPECT_EQ(messages({}), (std::vector<std::string>{"new", "at the cut-off"}));
}

// The store's view of an engine with every setting at its default: a database of its own and the
// events it was sent.
class TestHost final : public DiagnosticsHost {
 public:
  TestHost(Database db, std::filesystem::path dir) : db_(std::move(db)), dir_(std::move(dir)) {}

  void with_database(const std::function<void(Database&)>& step) override {
    std::lock_guard lock(mutex_);
    step(db_);
  }
  void emit(proto::Event event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  json::Value setting(std::string_view) const override { return nullptr; }
  proto::Result<proto::SettingsMap> settings() const override { return json::Value::object(); }
  const std::filesystem::path& data_dir() const override { return dir_; }
  std::int64_t unix_millis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }

 private:
  std::mutex mutex_;
  Database db_;
  std::vector<proto::Event> events_;
  std::filesystem::path dir_;
};

class LogWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_database(dir_.path() / "orvane.db");
    ASSERT_TRUE(db);
    host_ = std::make_shared<TestHost>(std::move(*db), dir_.path());
  }

  void add_old_row() {
    host_->with_database([](Database& db) { ASSERT_TRUE(insert_log_entry(db, {0, LogLevel::Info, "c", "old", std::nullopt})); });
  }

  std::vector<std::string> stored() {
    proto::LogQueryParams all;
    all.limit = 10000;
    auto r = query_logs(*host_, all);
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (const auto& e : r.value_or(std::vector<LogEntry>{})) out.push_back(e.message);
    return out;
  }

  // Runs the loop until the writer has stored `count` rows besides the old ones.
  void settle(std::size_t count) {
    for (int i = 0; i < 100000; ++i) {
      io_.restart();
      io_.poll();
      const auto rows = stored();
      if (std::count_if(rows.begin(), rows.end(), [](const std::string& m) { return m != "old"; }) ==
          static_cast<std::ptrdiff_t>(count)) {
        return;
      }
    }
    FAIL() << "the writer did not store " << count << " entries";
  }

  orvane::test::TempDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<TestHost> host_;
};

TEST_F(LogWriter, PurgesAtTheFirstEntryAndEveryThousandth) {
  add_old_row();
  install_log_layer();
  start_log_store(host_, io_.get_executor());
  orvane::log::info("orvane_core::test", "entry 1");
  settle(1);
  EXPECT_EQ(stored(), std::vector<std::string>{"entry 1"});

  add_old_row();
  for (int i = 2; i <= 1000; ++i) orvane::log::info("orvane_core::test", "entry");
  settle(1000);
  const auto before = stored();
  EXPECT_EQ(std::count(before.begin(), before.end(), "old"), 1) << "purged between the thousands";

  orvane::log::info("orvane_core::test", "entry 1001");
  settle(1001);
  const auto rows = stored();
  EXPECT_EQ(rows.front(), "entry 1001");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "old"), 0);
}

TEST(SupportReport, LogLines) {
  const std::vector<std::pair<LogEntry, std::string>> cases = {
      {{1765790400000, LogLevel::Warn, "manager", "disk low", std::nullopt},
       "2025-12-15T09:20:00+00:00 warn  [manager] disk low\n"},
      {{1765790400007, LogLevel::Error, "net", "refused", "0190a"},
       "2025-12-15T09:20:00.007+00:00 error [net] refused (0190a)\n"},
      {{0, LogLevel::Debug, "orvaned", "", std::nullopt}, "1970-01-01T00:00:00+00:00 debug [orvaned] \n"},
      {{-1, LogLevel::Info, "c", "m", std::nullopt}, "1969-12-31T23:59:59.999+00:00 info  [c] m\n"},
      {{INT64_MAX, LogLevel::Info, "c", "m", std::nullopt}, " info  [c] m\n"},
  };
  for (const auto& [entry, line] : cases) EXPECT_EQ(report_log_line(entry), line);
}

TEST(SupportReport, SnapshotDropsSecretKeys) {
  const json::Value settings{{"api.token", "t"},           {"proxy.url", "http://u:p@h"}, {"proxy.username", "u"},
                             {"proxy.port", 8080},         {"browser.bypass_key", "k"},   {"x.password_hint", 1},
                             {"general.language", "en"},   {"Proxy.URL", "kept: the test is exact"}};
  const json::Value expected{{"proxy.port", 8080},
                             {"browser.bypass_key", "k"},
                             {"general.language", "en"},
                             {"Proxy.URL", "kept: the test is exact"}};
  EXPECT_EQ(settings_snapshot_without_secrets(settings), expected);
}

}  // namespace
}  // namespace orvane::core
