#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "core/diagnostics/store.hpp"
#include "core/net_config/build.hpp"
#include "core/settings/policy.hpp"
#include "core/settings/keys.hpp"
#include "core/rpc/settings_methods.hpp"
#include "core/settings/reader.hpp"
#include "core/settings/store.hpp"
#include "platform/credentials/credentials.hpp"
#include "tests/core/manager_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

using orvane::test::TempDir;

using orvane::test::j;

// ---- the table ----

TEST(SettingsDefaults, EveryKeySortedWithItsDefault) {
  auto defaults = settings_defaults();
  ASSERT_EQ(defaults.size(), 101u);
  EXPECT_EQ(defaults.begin().key(), "advanced.auto_clean_days");
  ASSERT_TRUE(defaults.contains("download.dir"));
  EXPECT_TRUE(defaults["download.dir"].is_string());
  defaults.erase("download.dir");
  // Written out by hand from the documented table; a typo in a key or a default shows here.
  const auto expected = j(R"({
    "advanced.auto_clean_days":0,"advanced.crash_reports":false,"advanced.log_level":"info",
    "advanced.log_retention_days":14,"advanced.post_command":"","api.enabled":false,"api.port":6800,
    "api.token":"","archive.delete_after":false,"archive.extract":false,"browser.blocklist":[],
    "browser.bypass_key":"alt","browser.capture":true,
    "browser.extensions":"zip rar 7z tar gz bz2 xz iso exe msi apk dmg pkg deb rpm appimage mp4 mkv avi mov wmv flv webm m4v mp3 m4a aac flac wav ogg opus pdf doc docx xls xlsx ppt pptx epub bin img torrent",
    "browser.min_size":1048576,
    "browser.url_exclude":["*/favicon.ico","*://*.doubleclick.net/*","*://*.googlesyndication.com/*","*://*.google-analytics.com/*","*/sounds/*","*/notification*.mp3"],
    "browser.video_button":true,"browser.video_button_exclude":[],"browser.watch_clipboard":false,
    "conn.connect_timeout":15,"conn.max_retries":20,"conn.max_total":64,"conn.per_download":8,
    "conn.per_host_overrides":{},"conn.read_timeout":60,"conn.user_agent":"","conn.verify_tls":true,
    "download.ignore_mtime_change":true,"download.min_free_space":524288000,
    "download.on_conflict":"rename","download.preallocate":true,"download.prevent_sleep":true,
    "download.show_complete":true,"download.show_confirm":true,"download.show_progress":true,
    "download.subdir_by_category":true,"download.temp_dir":"","general.accent":"system",
    "general.autostart":true,"general.close_to_tray":true,"general.compact":false,
    "general.floating_on_top":true,"general.floating_opacity":90,"general.floating_window":false,
    "general.font_scale":100,"general.language":"system","general.onboarded":false,
    "general.start_minimized":true,"general.theme":"system","grabber.delay_ms":1000,
    "media.audio_format":"m4a","media.auto_update_ytdlp":true,"media.container":"mp4",
    "media.default_quality":"ask","media.embed_metadata":true,"media.embed_subs":true,
    "media.embed_thumbnail":true,"media.ffmpeg_path":"","media.filename_template":"{title} [{height}p]",
    "media.helpers_host":"https://github.com","media.helpers_last_check":0,"media.min_duration":30,"media.subtitle_langs":["ar","en"],
    "media.use_browser_cookies":true,"media.ytdlp_path":"","net.doh":"","net.interface":"",
    "notify.complete":true,"notify.failed":true,"notify.queue_done":true,"notify.sound":false,
    "proxy.bypass":[],"proxy.mode":"system","proxy.pac_url":"","proxy.url":"","proxy.username":"",
    "queue.main_concurrency":3,"queue.resume_on_start":true,"security.av_args":"","security.av_path":"",
    "security.av_scan":false,"speed.global_limit":0,"speed.pause_on_metered":false,
    "speed.presets":[1048576,204800],"speed.quota":0,"speed.quota_reset_day":1,"speed.quota_warn_pct":80,
    "speed.quota_window":0,"speed.quota_window_hours":4,"speed.schedule":[],"speed.smart":false,
    "sync.interval_hours":24,"torrent.dht":true,"torrent.lsd":true,"torrent.port":0,
    "torrent.seed_minutes":0,"torrent.seed_ratio_pct":100,"torrent.upload_limit":0,
    "update.auto_check":true,"update.channel":"stable"})");
  EXPECT_EQ(defaults, expected) << json::dump(defaults);
}

TEST(SettingsDefaults, ExtensionsAreFortyTwoWordsInOneText) {
  const auto text = settings_defaults()["browser.extensions"].get<std::string>();
  EXPECT_EQ(text.size(), 180u);
  std::size_t words = 1;
  for (char c : text) words += c == ' ';
  EXPECT_EQ(words, 42u);
  EXPECT_EQ(text.find("  "), std::string::npos);
}

TEST(SettingsDefaults, EveryDefaultHasItsKindAndPassesItsOwnCheck) {
  for (const auto& entry : setting_specs()) {
    const auto value = setting_default(entry.key);
    ASSERT_TRUE(value) << entry.key;
    EXPECT_EQ(validate_setting(entry.key, *value), std::nullopt) << entry.key;
  }
}

TEST(SettingsDefaults, DownloadDirFollowsTheDownloadsFolder) {
  TempDir home;
  orvane::test::ScopedEnv home_env("HOME", home.path().string());
  orvane::test::ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / "config").string());
  fs::create_directories(home.path() / "config");
  auto write_dirs = [&](const std::string& dir) {
    std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << dir << "\"\n";
  };
  write_dirs((home.path() / "Fetched").string());
  EXPECT_EQ(settings_defaults()["download.dir"], (home.path() / "Fetched" / "ORVANE").string());
  write_dirs((home.path() / "Moved").string());
  EXPECT_EQ(settings_defaults()["download.dir"], (home.path() / "Moved" / "ORVANE").string());
  EXPECT_EQ(validate_setting("download.dir", json::Value(5)),
            "download.dir: expected the same type as \"" + (home.path() / "Moved" / "ORVANE").string() + "\"");
}

// ---- checks ----

struct CheckCase {
  std::string_view key;
  std::string_view value;   // JSON
  std::string_view error;   // empty: accepted
};

TEST(SettingsValidate, MessagesOfEveryRule) {
  const CheckCase cases[] = {
      // unknown keys, matched exactly
      {"foo.bar", "1", "unknown setting: foo.bar"},
      {"Api.Port", "7000", "unknown setting: Api.Port"},
      {"proxy.password", R"("x")", "unknown setting: proxy.password"},
      // kind: the default shown as compact JSON
      {"api.port", R"("8080")", "api.port: expected the same type as 6800"},
      {"general.language", "5", R"(general.language: expected the same type as "system")"},
      {"general.onboarded", R"("true")", "general.onboarded: expected the same type as false"},
      {"general.onboarded", "null", "general.onboarded: expected the same type as false"},
      {"speed.presets", "{}", "speed.presets: expected the same type as [1048576,204800]"},
      {"conn.per_host_overrides", "[]", "conn.per_host_overrides: expected the same type as {}"},
      {"speed.schedule", R"("22:00")", "speed.schedule: expected the same type as []"},
      // ranges: unsigned integers only, both bounds included, en dash
      {"api.port", "80", "api.port must be 1024–65535"},
      {"api.port", "8080.0", "api.port must be 1024–65535"},
      {"api.port", "1e3", "api.port must be 1024–65535"},
      {"api.port", "-1", "api.port must be 1024–65535"},
      {"api.port", "1023", "api.port must be 1024–65535"},
      {"api.port", "65536", "api.port must be 1024–65535"},
      {"api.port", "1024", ""},
      {"api.port", "65535", ""},
      {"conn.per_download", "0", "conn.per_download must be 1–32"},
      {"conn.per_download", "33", "conn.per_download must be 1–32"},
      {"conn.per_download", "32", ""},
      {"conn.max_total", "513", "conn.max_total must be 1–512"},
      {"conn.read_timeout", "4", "conn.read_timeout must be 5–3600"},
      {"general.floating_opacity", "29", "general.floating_opacity must be 30–100"},
      {"torrent.port", "0", ""},
      {"torrent.seed_ratio_pct", "10001", "torrent.seed_ratio_pct must be 0–10000"},
      {"speed.quota_reset_day", "29", "speed.quota_reset_day must be 1–28"},
      {"grabber.delay_ms", "60000", ""},
      {"media.min_duration", "3601", "media.min_duration must be 0–3600"},
      {"advanced.log_retention_days", "0", "advanced.log_retention_days must be 1–365"},
      // choices: exact, in listed order
      {"net.doh", R"("Google")", "net.doh must be one of: , cloudflare, google, quad9"},
      {"net.doh", R"("")", ""},
      {"net.doh", R"("quad9")", ""},
      {"proxy.mode", R"("PAC")", "proxy.mode must be one of: system, none, manual, pac"},
      {"advanced.log_level", R"("trace")", "advanced.log_level must be one of: error, warn, info, debug"},
      {"update.channel", R"("nightly")", "update.channel must be one of: stable, beta"},
      {"media.default_quality", R"("4320")", "media.default_quality must be one of: ask, best, 2160, 1440, 1080, 720, 480, 360"},
      {"media.container", R"("avi")", "media.container must be one of: mp4, mkv, webm"},
      {"media.audio_format", R"("wav")", "media.audio_format must be one of: m4a, mp3, opus, flac"},
      // the schedule
      {"speed.schedule", "[]", ""},
      {"speed.schedule", R"([{"from":"22:00","to":"06:00","limit":0,"note":"night"}])", ""},
      {"speed.schedule", R"([{"from":"22:00","to":"25:00","limit":0}])", "speed.schedule entries need from, to (HH:MM) and limit (bytes/s)"},
      {"speed.schedule", R"([{"from":"22:00","to":"06:00"}])", "speed.schedule entries need from, to (HH:MM) and limit (bytes/s)"},
      {"speed.schedule", R"([{"from":"22:00","to":"06:60","limit":1}])", "speed.schedule entries need from, to (HH:MM) and limit (bytes/s)"},
      {"speed.schedule", R"([{"from":"7:00","to":"08:00","limit":1}])", "speed.schedule entries need from, to (HH:MM) and limit (bytes/s)"},
      {"speed.schedule", R"([{"from":"07:00","to":"08:00","limit":-1}])", "speed.schedule entries need from, to (HH:MM) and limit (bytes/s)"},
      {"speed.schedule", R"([{"from":"07:00","to":"08:00","limit":1.5}])", "speed.schedule entries need from, to (HH:MM) and limit (bytes/s)"},
      {"speed.schedule", R"([{"from":700,"to":"08:00","limit":1}])", "speed.schedule entries need from, to (HH:MM) and limit (bytes/s)"},
      {"speed.schedule", "[5]", "speed.schedule entries need from, to (HH:MM) and limit (bytes/s)"},
      // per-host overrides
      {"conn.per_host_overrides", "{}", ""},
      {"conn.per_host_overrides", R"({"*.mirror":4,"a-b.example":32})", ""},
      {"conn.per_host_overrides", R"({"a b":4})", "conn.per_host_overrides maps hosts to 1–32 connections"},
      {"conn.per_host_overrides", R"({"":4})", "conn.per_host_overrides maps hosts to 1–32 connections"},
      {"conn.per_host_overrides", R"({"host":33})", "conn.per_host_overrides maps hosts to 1–32 connections"},
      {"conn.per_host_overrides", R"({"host":0})", "conn.per_host_overrides maps hosts to 1–32 connections"},
      {"conn.per_host_overrides", R"({"host":"4"})", "conn.per_host_overrides maps hosts to 1–32 connections"},
      {"conn.per_host_overrides", R"({"höst":4})", "conn.per_host_overrides maps hosts to 1–32 connections"},
      // the release host of the helpers: https only, with a host
      {"media.helpers_host", R"("https://github.com")", ""},
      {"media.helpers_host", R"("https://127.0.0.1:8443/mirror")", ""},
      {"media.helpers_host", R"("http://github.com")", "media.helpers_host must be an https address"},
      {"media.helpers_host", R"("ftp://github.com")", "media.helpers_host must be an https address"},
      {"media.helpers_host", R"("github.com")", "media.helpers_host must be an https address"},
      {"media.helpers_host", R"("")", "media.helpers_host must be an https address"},
      {"media.helpers_host", R"("https://")", "media.helpers_host must be an https address"},
      {"media.helpers_host", "5", R"(media.helpers_host: expected the same type as "https://github.com")"},
      // lists of texts, from a text or empty default; a list of numbers takes anything
      {"browser.blocklist", R"(["a",1])", "browser.blocklist must be a list of strings"},
      {"browser.blocklist", R"(["a","b"])", ""},
      {"browser.url_exclude", "[null]", "browser.url_exclude must be a list of strings"},
      {"media.subtitle_langs", R"(["en",["de"]])", "media.subtitle_langs must be a list of strings"},
      {"proxy.bypass", "[{}]", "proxy.bypass must be a list of strings"},
      {"speed.presets", R"(["fast","slow"])", ""},
      // keys without a rule take any value of their kind
      {"queue.main_concurrency", "2.5", ""},
      {"queue.main_concurrency", "-1", ""},
      {"queue.main_concurrency", "0", ""},
      {"queue.main_concurrency", R"("3")", "queue.main_concurrency: expected the same type as 3"},
      {"speed.global_limit", "-5", ""},
      {"speed.global_limit", "1.5", ""},
      {"api.token", R"("secret")", ""},
      {"conn.user_agent", R"("")", ""},
  };
  for (const auto& c : cases) {
    const auto got = validate_setting(c.key, j(c.value));
    if (c.error.empty()) {
      EXPECT_EQ(got, std::nullopt) << c.key << " = " << c.value;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.error)) << c.key << " = " << c.value;
    }
  }
}

TEST(SettingsValidate, RangeSeparatorIsTheEnDash) {
  const auto message = validate_setting("conn.per_download", json::Value(0)).value();
  EXPECT_EQ(message, "conn.per_download must be 1\xE2\x80\x93" "32");
}

TEST(SettingsValidate, IntegersBuiltInCodeCountAsUnsigned) {
  EXPECT_EQ(validate_setting("api.port", json::Value(std::int64_t{7000})), std::nullopt);
  EXPECT_EQ(validate_setting("api.port", json::Value(std::uint64_t{7000})), std::nullopt);
  EXPECT_TRUE(validate_setting("api.port", json::Value(std::int64_t{-7000})));
}

// ---- the main queue mend and the speed schedule ----

TEST(SettingsMainQueue, OnlyIntegersOneToThirtyTwoReachTheQueue) {
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"5", 5}, {"1", 1}, {"32", 32}, {"0", 3}, {"-1", 3}, {"33", 3}, {"2.5", 3}, {"4.0", 3},
      {"4294967295", 3}, {R"("5")", 3}, {"null", 3},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(main_queue_concurrency(j(value)), expected) << value;
}

TEST(SettingsSpeed, ParseHhmm) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {R"("06:00")", 360}, {R"("+6:+5")", 365}, {R"("25:00")", 1500}, {R"("6")", std::nullopt},
      {R"("-1:00")", std::nullopt}, {R"(":30")", std::nullopt}, {R"("06: 00")", std::nullopt},
      {"600", std::nullopt}, {R"("06:00:00")", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(parse_hhmm(j(value)), expected) << value;
}

TEST(SettingsSpeed, ScheduleWindows) {
  const auto night = j(R"([{"from":"22:00","to":"06:00","limit":0}])");
  const auto skips = j(R"([{"from":"08:00","to":"09:00","limit":"x"},{"from":"08:00","to":"12:00","limit":500},
                           {"from":"08:00","to":"13:00","limit":900},{"from":"10:00","to":"10:00","limit":1}])");
  struct Case {
    const json::Value& schedule;
    std::uint32_t minute;
    std::optional<std::uint64_t> limit;
  };
  const Case cases[] = {
      {night, 22 * 60, 0},        {night, 23 * 60 + 59, 0}, {night, 0, 0},           {night, 5 * 60 + 59, 0},
      {night, 6 * 60, std::nullopt}, {night, 21 * 60 + 59, std::nullopt},
      {skips, 8 * 60 + 30, 500},  {skips, 12 * 60, 900},    {skips, 10 * 60, 500},   {skips, 13 * 60, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scheduled_limit(c.schedule, c.minute), c.limit) << c.minute;
  EXPECT_EQ(scheduled_limit(j(R"([{"from":"10:00","to":"10:00","limit":1}])"), 600), std::nullopt);
  EXPECT_EQ(scheduled_limit(j(R"({"from":"00:00"})"), 600), std::nullopt);
}

TEST(SettingsSpeed, EffectiveLimitIsTheSmallerOfTheLimitsThatExist) {
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
      {0, 0, 0}, {0, 500, 500}, {1000, 0, 1000}, {1000, 500, 500}, {500, 500, 500}, {400, 500, 400},
  };
  for (const auto& [chosen, cap, expected] : cases) EXPECT_EQ(effective_speed_limit(chosen, cap), expected);
}

TEST(SettingsEffects, KeysMapToTheirFollowUps) {
  const std::pair<std::string_view, std::uint8_t> cases[] = {
      {R"({"general.theme":"dark"})", kEffectNone},
      {R"({"proxy.mode":"none","net.doh":"quad9"})", kEffectNetwork},
      {R"({"conn.read_timeout":30,"conn.connect_timeout":5,"conn.verify_tls":false,"net.interface":"eth0"})", kEffectNetwork},
      {R"({"conn.per_download":4,"conn.user_agent":"x"})", kEffectNone},
      {R"({"torrent.dht":false})", kEffectTorrent},
      {R"({"speed.global_limit":1,"speed.smart":true})", kEffectSpeedLimit},
      {R"({"speed.schedule":[]})", kEffectSpeedLimit},
      {R"({"advanced.log_level":"debug","advanced.log_retention_days":3})", kEffectLog},
      {R"({"advanced.crash_reports":true})", kEffectLog},
      {R"({"queue.main_concurrency":5})", kEffectMainQueue},
  };
  for (const auto& [values, expected] : cases) EXPECT_EQ(settings_effects(j(values)), expected) << values;
  EXPECT_TRUE(is_network_setting("proxy.password"));
  EXPECT_FALSE(is_network_setting("api.port"));
}

// ---- the store over a real database ----

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_.path() / "orvane.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::move(*opened);
  }

  SettingsStore store() { return SettingsStore(db_, mutex_, locks_, credentials_); }

  void exec(std::string_view sql) {
    auto r = db_.exec(sql);
    ASSERT_TRUE(r) << r.error().display();
  }

  std::optional<std::string> row(std::string_view key) {
    auto s = db_.prepare("SELECT value FROM settings WHERE key=?1");
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->bind_text(1, key));
    auto step = s->step();
    EXPECT_TRUE(step);
    if (!step || !*step) return std::nullopt;
    return s->column_text(0).value();
  }

  std::int64_t row_count() {
    auto s = db_.prepare("SELECT count(*) FROM settings");
    EXPECT_TRUE(s && s->step().value_or(false));
    return s->column_int64(0).value();
  }

  std::int64_t main_queue() {
    auto s = db_.prepare("SELECT concurrency FROM queues WHERE builtin=1");
    EXPECT_TRUE(s && s->step().value_or(false));
    return s->column_int64(0).value();
  }

  TempDir dir_;
  Database db_;
  std::mutex mutex_;
  PolicyLocks locks_;
  platform::MemoryCredentialStore credentials_;
};

TEST_F(SettingsStoreTest, NewDatabaseReadsTheDefaults) {
  auto all = store().settings();
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(*all, settings_defaults());
}

TEST_F(SettingsStoreTest, OverlayOrderDefaultsThenRowsThenLocks) {
  exec(R"(INSERT INTO settings VALUES ('api.port','7000'),('proxy.mode','"none"'),('conn.max_total','not json'),
          ('gone.key','1'),('general.theme','5'))");
  locks_["proxy.mode"] = "manual";
  locks_["update.channel"] = "beta";
  auto all = store().settings();
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ((*all)["api.port"], 7000);            // row over default
  EXPECT_EQ((*all)["proxy.mode"], "manual");      // lock over row
  EXPECT_EQ((*all)["update.channel"], "beta");    // lock over default
  EXPECT_EQ((*all)["conn.max_total"], 64);        // corrupt row: default
  EXPECT_EQ((*all)["general.theme"], 5);          // reads make no kind check
  EXPECT_FALSE(all->contains("gone.key"));
  EXPECT_EQ(all->size(), 101u);
  EXPECT_EQ(row("conn.max_total"), "not json");   // left in the table
  EXPECT_EQ(row("gone.key"), "1");
  EXPECT_EQ(store().setting("proxy.mode"), "manual");
  EXPECT_EQ(store().setting("api.port"), 7000);
  EXPECT_EQ(store().setting("conn.max_total"), 64);
}

TEST_F(SettingsStoreTest, KeysPickOnlyExistingSettings) {
  auto some = store().settings(std::vector<std::string>{"api.port", "no.such"});
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, j(R"({"api.port":6800})"));
  // Repeated keys, also a lock's: each answers its value, not null.
  locks_["proxy.mode"] = "manual";
  auto twice = store().settings(std::vector<std::string>{"api.port", "proxy.mode", "api.port", "proxy.mode", "api.port"});
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, j(R"({"api.port":6800,"proxy.mode":"manual"})"));
  auto none = store().settings(std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, json::Value::object());
  EXPECT_TRUE(store().setting("no.such").is_null());
}

TEST_F(SettingsStoreTest, UnreadableTable) {
  exec("INSERT INTO settings VALUES ('api.port', X'00')");
  auto all = store().settings();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind(), proto::ErrorKind::Db);
  EXPECT_TRUE(store().setting("api.port").is_null());
  // The client's settings never fail: the unreadable row is skipped.
  EXPECT_EQ(store().network_settings()["api.port"], 6800);
  exec("DROP TABLE settings");
  EXPECT_FALSE(store().settings());
  EXPECT_TRUE(store().setting("general.theme").is_null());
  EXPECT_EQ(store().network_settings(), settings_defaults());
}

// The rows are read once and kept: each read after a write, stored or refused, gives what the
// table holds; a row that cannot be read fails only the reads that want it.
TEST_F(SettingsStoreTest, OneStoreReadsWhatEachWriteLeft) {
  exec(R"(INSERT INTO settings VALUES ('api.port','7000'),('general.theme','"dark"'))");
  auto s = store();
  EXPECT_EQ(s.setting("api.port"), 7000);
  ASSERT_TRUE(s.set_settings(j(R"({"api.port":7100,"notify.sound":false})")));
  EXPECT_EQ(s.setting("api.port"), 7100);
  EXPECT_EQ(s.setting("notify.sound"), false);
  ASSERT_FALSE(s.set_settings(j(R"({"api.port":"many"})")));
  EXPECT_EQ(s.setting("api.port"), 7100);
  EXPECT_EQ((*s.settings())["general.theme"], "dark");

  auto other = store();
  exec("INSERT INTO settings VALUES ('proxy.mode', X'00')");
  EXPECT_TRUE(other.setting("proxy.mode").is_null());
  EXPECT_EQ(other.setting("api.port"), 7100);
  EXPECT_FALSE(other.settings());
  auto wanted = other.settings(std::vector<std::string>{"api.port", "proxy.mode"});
  ASSERT_FALSE(wanted);
  EXPECT_EQ(wanted.error().kind(), proto::ErrorKind::Db);
}

TEST_F(SettingsStoreTest, SetStoresCompactJsonAndGivesTheEntries) {
  const auto values = j(R"({"speed.presets":[1048576, 204800],"download.on_conflict":"rename","notify.sound":true,
                            "conn.per_host_overrides":{"*.mirror":4}})");
  auto s = store();
  auto stored = s.set_settings(values);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(*stored, values);
  EXPECT_EQ(row("speed.presets"), "[1048576,204800]");
  EXPECT_EQ(row("download.on_conflict"), "\"rename\"");
  EXPECT_EQ(row("notify.sound"), "true");
  EXPECT_EQ(row("conn.per_host_overrides"), R"({"*.mirror":4})");
  EXPECT_EQ(s.setting("notify.sound"), true);
  // A value equal to the default is stored too.
  ASSERT_TRUE(s.set_settings(j(R"({"notify.sound":false})")));
  EXPECT_EQ(row("notify.sound"), "false");
}

TEST_F(SettingsStoreTest, OneBadValueStoresNothing) {
  auto r = store().set_settings(j(R"({"advanced.auto_clean_days":3,"api.port":80,"update.channel":"beta"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), proto::EngineError::invalid("api.port must be 1024–65535"));
  EXPECT_EQ(row_count(), 0);
  auto unknown = store().set_settings(j(R"({"advanced.auto_clean_days":3,"foo.bar":1})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), proto::EngineError::invalid("unknown setting: foo.bar"));
  EXPECT_EQ(row_count(), 0);
}

TEST_F(SettingsStoreTest, LockedKeysAreRefusedFirst) {
  locks_["api.port"] = 8000;
  const std::string_view calls[] = {
      R"({"api.port":8000})",                            // even the locked value itself
      R"({"advanced.auto_clean_days":3,"api.port":7000})",
      R"({"api.port":7000,"conn.per_download":0})",      // lock before check
  };
  for (const auto call : calls) {
    auto r = store().set_settings(j(call));
    ASSERT_FALSE(r) << call;
    EXPECT_EQ(r.error(), proto::EngineError::policy_locked("api.port")) << call;
    EXPECT_EQ(r.error().display(), "api.port is set by your organisation");
  }
  EXPECT_EQ(row_count(), 0);
  auto speed = store().set_global_speed_limit(5);
  ASSERT_TRUE(speed);
  EXPECT_EQ(row("speed.global_limit"), "5");
  locks_["speed.global_limit"] = 100;
  EXPECT_EQ(store().set_global_speed_limit(5).error(), proto::EngineError::policy_locked("speed.global_limit"));
  EXPECT_EQ(store().locked_settings(), (std::vector<std::string>{"api.port", "speed.global_limit"}));
}

TEST_F(SettingsStoreTest, AFailingStatementRollsBackTheWholeCall) {
  exec(R"(CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'update.channel'
          BEGIN SELECT RAISE(ABORT, 'refused by test'); END)");
  // Sorted order stores the first two entries and the main queue before the third fails.
  auto r = store().set_settings(j(R"({"advanced.auto_clean_days":3,"queue.main_concurrency":7,"update.channel":"beta"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), proto::ErrorKind::Db);
  EXPECT_EQ(row_count(), 0);
  EXPECT_EQ(main_queue(), 3);
  // The connection is usable again afterwards: no transaction is left open.
  ASSERT_TRUE(store().set_settings(j(R"({"advanced.auto_clean_days":4})")));
  EXPECT_EQ(row("advanced.auto_clean_days"), "4");
}

TEST_F(SettingsStoreTest, MainConcurrencyIsStoredAsGivenAndMendedForTheQueue) {
  const std::tuple<std::string_view, std::string_view, std::int64_t> cases[] = {
      {"5", "5", 5}, {"2.5", "2.5", 3}, {"0", "0", 3}, {"-1", "-1", 3}, {"32", "32", 32}, {"33", "33", 3},
  };
  for (const auto& [value, text, queue] : cases) {
    json::Value values = json::Value::object();
    values["queue.main_concurrency"] = j(value);
    ASSERT_TRUE(store().set_settings(values)) << value;
    EXPECT_EQ(row("queue.main_concurrency"), std::string(text));
    EXPECT_EQ(main_queue(), queue) << value;
  }
}

TEST_F(SettingsStoreTest, LockedMainConcurrencyReachesTheQueueAtStart) {
  exec("INSERT INTO settings VALUES ('queue.main_concurrency','9')");
  ASSERT_TRUE(store().apply_locked_main_concurrency());
  EXPECT_EQ(main_queue(), 3);  // nothing locked: untouched
  locks_["queue.main_concurrency"] = 6;
  ASSERT_TRUE(store().apply_locked_main_concurrency());
  EXPECT_EQ(main_queue(), 6);
  EXPECT_EQ(row("queue.main_concurrency"), "9");
  EXPECT_EQ(store().setting("queue.main_concurrency"), 6);
}

TEST_F(SettingsStoreTest, ApiTokenLivesInTheCredentialStore) {
  // A row from an older database is read while the store has nothing.
  exec(R"(INSERT INTO settings VALUES ('api.token','"from-row"'))");
  EXPECT_EQ(store().setting("api.token"), "from-row");
  ASSERT_TRUE(store().set_settings(j(R"({"api.token":"t0k3n","api.enabled":true})")));
  EXPECT_EQ(credentials_.get(kApiTokenSecretRef).value(), "t0k3n");
  EXPECT_EQ(row("api.token"), std::nullopt);
  EXPECT_EQ(row("api.enabled"), "true");
  EXPECT_EQ(store().setting("api.token"), "t0k3n");
  EXPECT_EQ(store().settings().value()["api.token"], "t0k3n");
  // An empty token clears the entry, so the listener makes a new one.
  ASSERT_TRUE(store().set_settings(j(R"({"api.token":""})")));
  EXPECT_EQ(credentials_.get(kApiTokenSecretRef).value(), std::nullopt);
  EXPECT_EQ(store().setting("api.token"), "");
}

TEST_F(SettingsStoreTest, APasswordInTheProxyAddressNeverReachesTheTableOrTheAnswer) {
  const struct {
    std::string_view what;
    bool store_refuses;
  } cases[] = {{"kept in the credential store", false}, {"kept in memory where the store refuses", true}};
  for (const auto& c : cases) {
    credentials_.fail_writes(c.store_refuses);
    auto s = store();
    auto stored = s.set_settings(j(R"({"proxy.url":"http://puser:pp%40ss@proxy.test:3128"})"));
    ASSERT_TRUE(stored) << c.what;
    const std::string shown = "http://puser:***@proxy.test:3128/";
    EXPECT_EQ((*stored)["proxy.url"], shown) << "the announced entries show the address without it";
    EXPECT_EQ(row("proxy.url"), "\"" + shown + "\"") << c.what;
    EXPECT_EQ(s.setting("proxy.url"), shown) << c.what;
    EXPECT_EQ(s.proxy_url_password(), "pp%40ss") << c.what;
    EXPECT_EQ(credentials_.get(kProxyUrlSecretRef).value(), c.store_refuses ? std::nullopt
                                                                             : std::optional<std::string>("pp%40ss"));
    // The client is built with the password put back.
    net::BuildEnvironment environment;
    environment.secret = [&](std::string_view) { return s.proxy_url_password(); };
    auto settings = s.network_settings();
    settings["proxy.mode"] = "manual";
    const auto config = net::client_config(settings, environment);
    ASSERT_TRUE(config.proxy.manual) << c.what;
    EXPECT_EQ(config.proxy.manual->password, "pp@ss") << c.what;
    // An address without a password takes the kept one away.
    credentials_.fail_writes(false);
    ASSERT_TRUE(s.set_settings(j(R"({"proxy.url":"http://proxy.test:3128"})")));
    EXPECT_EQ(s.proxy_url_password(), std::nullopt) << c.what;
  }
}

TEST_F(SettingsStoreTest, FailedTokenWriteStoresNothing) {
  exec(R"(INSERT INTO settings VALUES ('api.token','"old"'))");
  credentials_.fail_writes(true);
  auto r = store().set_settings(j(R"({"api.enabled":true,"api.token":"new"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), proto::EngineError::remote("keychain_failed"));
  EXPECT_EQ(row("api.enabled"), std::nullopt);
  EXPECT_EQ(row("api.token"), "\"old\"");
  EXPECT_EQ(store().setting("api.token"), "old");
}

TEST_F(SettingsStoreTest, CredentialStoreIsAskedOnlyForTheToken) {
  auto s = store();
  const auto before = credentials_.get_count();
  EXPECT_EQ(s.setting("api.port"), 6800);
  EXPECT_TRUE(s.settings(std::vector<std::string>{"api.port", "api.enabled"}));
  ASSERT_TRUE(s.set_settings(j(R"({"api.port":7000})")));
  EXPECT_EQ(credentials_.get_count(), before);
  EXPECT_TRUE(s.settings());
  EXPECT_EQ(credentials_.get_count(), before + 1);
  EXPECT_EQ(s.setting("api.token"), "");
  EXPECT_EQ(credentials_.get_count(), before + 2);
}

TEST_F(SettingsStoreTest, ClientSettingsKeepAllRowsAndOnlyNetworkLocks) {
  exec(R"(INSERT INTO settings VALUES ('proxy.password','"pw"'),('api.port','7000'),('proxy.url','"http://a"'),
          ('conn.read_timeout','bad'))");
  locks_["api.port"] = 8000;
  locks_["proxy.mode"] = "none";
  const auto got = store().network_settings();
  EXPECT_EQ(got.at("proxy.password"), "pw");
  EXPECT_EQ(got.at("api.port"), 7000);
  EXPECT_EQ(got.at("proxy.mode"), "none");
  EXPECT_EQ(got.at("proxy.url"), "http://a");
  EXPECT_EQ(got.at("conn.read_timeout"), 60);
}

// ---- typed reads ----

// The getter of a key is chosen by its type; a bare name or the wrong kind of key does not compile.
template <class Key>
concept Gettable = requires(const SettingReader& reader, Key key) { reader.get(key); };
template <class Key>
concept GettableIfSet = requires(const SettingReader& reader, Key key) { reader.get_if_set(key); };
static_assert(Gettable<FlagKey> && Gettable<CountKey> && Gettable<NumberKey> && Gettable<TextKey> &&
              Gettable<TextListKey> && Gettable<JsonKey>);
static_assert(!Gettable<const char*> && !Gettable<std::string_view> && !Gettable<std::string>);
static_assert(GettableIfSet<TextKey> && !GettableIfSet<FlagKey> && !GettableIfSet<CountKey>);
static_assert(std::is_same_v<decltype(std::declval<const SettingReader&>().get(keys::kSpeedSmart)), bool>);
static_assert(std::is_same_v<decltype(std::declval<const SettingReader&>().get(keys::kConnPerDownload)), std::uint64_t>);
static_assert(std::is_same_v<decltype(std::declval<const SettingReader&>().get(keys::kSpeedGlobalLimit)),
                             std::optional<std::uint64_t>>);

json::Value as_json(const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(nullptr); }
json::Value as_json(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(nullptr); }
template <class Value>
json::Value as_json(const Value& value) {
  return json::Value(value);
}

TEST_F(SettingsStoreTest, TypedGettersReadDefaultsRowsAndLocksAndDefaultsForRefusedRows) {
  exec(R"(INSERT INTO settings VALUES ('speed.smart','true'),('conn.per_download','4'),('speed.global_limit','5'),
          ('conn.user_agent','"agent/1"'),('proxy.bypass','["a.lan","b.lan"]'),('conn.per_host_overrides','{"h":2}'),
          ('download.preallocate','"yes"'),('conn.max_total','0'),('download.min_free_space','"1"'),
          ('conn.max_retries','-1'),('download.on_conflict','7'),('browser.blocklist','[1]'),
          ('speed.schedule','[{"from":"1:00"}]'),('api.port','7000'),('notify.sound','false'),
          ('media.subtitle_langs','["de"]'))");
  locks_["api.port"] = 8000;
  locks_["notify.sound"] = true;
  locks_["media.subtitle_langs"] = j(R"(["fr"])");
  locks_["download.temp_dir"] = "/parts";
  const auto s = store();
  const std::tuple<std::string_view, json::Value, json::Value> cases[] = {
      // defaults
      {"flag default", as_json(s.get(keys::kNotifyComplete)), true},
      {"count default", as_json(s.get(keys::kConnConnectTimeout)), 15},
      {"number default", as_json(s.get(keys::kAdvancedAutoCleanDays)), 0},
      {"text default", as_json(s.get(keys::kGeneralTheme)), "system"},
      {"unset text", as_json(s.get_if_set(keys::kProxyUrl)), nullptr},
      {"list default", as_json(s.get(keys::kBrowserUrlExclude)).size(), 6},
      {"records default", as_json(s.get(keys::kSpeedPresets)), j("[1048576,204800]")},
      // stored rows
      {"flag row", as_json(s.get(keys::kSpeedSmart)), true},
      {"count row", as_json(s.get(keys::kConnPerDownload)), 4},
      {"number row", as_json(s.get(keys::kSpeedGlobalLimit)), 5},
      {"text row", as_json(s.get_if_set(keys::kConnUserAgent)), "agent/1"},
      {"list row", as_json(s.get(keys::kProxyBypass)), j(R"(["a.lan","b.lan"])")},
      {"records row", as_json(s.get(keys::kConnPerHostOverrides)), j(R"({"h":2})")},
      // policy locks over rows and defaults
      {"locked count", as_json(s.get(keys::kApiPort)), 8000},
      {"locked flag", as_json(s.get(keys::kNotifySound)), true},
      {"locked list", as_json(s.get(keys::kMediaSubtitleLangs)), j(R"(["fr"])")},
      {"locked text", as_json(s.get_if_set(keys::kDownloadTempDir)), "/parts"},
      // rows the checks refuse read as the default
      {"flag of text", as_json(s.get(keys::kDownloadPreallocate)), true},
      {"count out of range", as_json(s.get(keys::kConnMaxTotal)), 64},
      {"number of text", as_json(s.get(keys::kDownloadMinFreeSpace)), 524288000},
      {"text of number", as_json(s.get(keys::kDownloadOnConflict)), "rename"},
      {"list of numbers", as_json(s.get(keys::kBrowserBlocklist)), json::Value::array()},
      {"bad records", as_json(s.get(keys::kSpeedSchedule)), json::Value::array()},
      // a number of the right kind that is not an unsigned integer reads as none
      {"negative number", as_json(s.get(keys::kConnMaxRetries)), nullptr},
  };
  for (const auto& [what, got, expected] : cases) EXPECT_EQ(got, expected) << what;
}

TEST_F(SettingsStoreTest, TypedGettersReadDefaultsWhenTheTableCannotBeRead) {
  exec("DROP TABLE settings");
  const auto s = store();
  EXPECT_EQ(s.get(keys::kConnPerDownload), 8u);
  EXPECT_TRUE(s.get(keys::kDownloadPreallocate));
  EXPECT_EQ(s.get(keys::kAdvancedLogLevel), "info");
  EXPECT_EQ(s.get(keys::kDownloadMinFreeSpace), 524288000u);
}

// ---- what a change asks of the engine ----

TEST_F(SettingsStoreTest, OnlyChangedValuesCountTowardsTheEffects) {
  exec(R"(INSERT INTO settings VALUES ('conn.read_timeout','not json'),('torrent.dht','false'))");
  auto s = store();
  const std::pair<std::string_view, std::uint8_t> steps[] = {
      {R"({"speed.global_limit":0})", kEffectNone},  // the default, stored as it is
      {R"({"speed.global_limit":5})", kEffectSpeedLimit},
      {R"({"speed.global_limit":5})", kEffectNone},
      {R"({"speed.global_limit":5,"proxy.mode":"none","general.theme":"dark"})", kEffectNetwork},
      {R"({"conn.read_timeout":60})", kEffectNone},  // an unreadable row stood for its default
      {R"({"torrent.dht":false,"queue.main_concurrency":3})", kEffectNone},
      {R"({"torrent.dht":true,"queue.main_concurrency":4})", kEffectTorrent | kEffectMainQueue},
      {R"({"advanced.log_level":"info","advanced.crash_reports":false})", kEffectNone},
      {R"({"advanced.crash_reports":true})", kEffectLog},
      {R"({"speed.schedule":[{"from":"01:00","to":"02:00","limit":1}]})", kEffectSpeedLimit},
  };
  for (const auto& [values, effects] : steps) {
    ASSERT_TRUE(s.set_settings(j(values))) << values;
    EXPECT_EQ(s.take_changed_effects(), effects) << values;
  }
  // Taken once; a refused call adds nothing.
  ASSERT_TRUE(s.set_settings(j(R"({"speed.global_limit":6})")));
  EXPECT_FALSE(s.set_settings(j(R"({"speed.global_limit":7,"api.port":1})")));
  EXPECT_EQ(s.take_changed_effects(), kEffectSpeedLimit);
  EXPECT_EQ(s.take_changed_effects(), kEffectNone);
}

TEST_F(SettingsStoreTest, ValuesOfAnEffectAreItsSettingsInForce) {
  exec(R"(INSERT INTO settings VALUES ('advanced.log_level','"debug"'))");
  locks_["advanced.crash_reports"] = true;
  EXPECT_EQ(store().values_of(kEffectLog), j(R"({"advanced.crash_reports":true,"advanced.log_level":"debug"})"));
  EXPECT_EQ(store().values_of(kEffectSpeedLimit), j(R"({"speed.global_limit":0,"speed.schedule":[]})"));
  exec("DROP TABLE settings");
  EXPECT_EQ(store().values_of(kEffectLog), j(R"({"advanced.crash_reports":false,"advanced.log_level":"info"})"));
}

// ---- the method logic ----

TEST_F(SettingsStoreTest, Methods) {
  auto s = store();
  locks_["api.port"] = 8000;

  auto all = rpc_settings_get(s, json::Value(nullptr));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 101u);
  EXPECT_EQ(rpc_settings_get(s, j(R"({"keys":["queue.main_concurrency"]})")).value(), j(R"({"queue.main_concurrency":3})"));
  EXPECT_EQ(rpc_settings_get(s, j(R"([["api.port","x"]])")).value(), j(R"({"api.port":8000})"));
  EXPECT_EQ(rpc_settings_get(s, j(R"({"keys":["api.port","queue.main_concurrency","api.port"]})")).value(),
            j(R"({"api.port":8000,"queue.main_concurrency":3})"));
  const auto bad_get = rpc_settings_get(s, j(R"({"keys":"api.port"})"));
  ASSERT_FALSE(bad_get);
  EXPECT_EQ(bad_get.error().code, proto::kInvalidParamsCode);

  const auto invalid = rpc_settings_set(s, j(R"({"values":{"conn.per_download":0}})"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), (proto::RpcError{proto::kEngineErrorCode, "conn.per_download must be 1–32", "invalid"}));
  const auto locked = rpc_settings_set(s, j(R"({"values":{"api.port":8000}})"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(),
            (proto::RpcError{proto::kEngineErrorCode, "api.port is set by your organisation", "policy_locked"}));
  const auto null_value = rpc_settings_set(s, j(R"({"values":{"general.theme":null}})"));
  ASSERT_FALSE(null_value);
  EXPECT_EQ(null_value.error().message, R"(general.theme: expected the same type as "system")");
  const auto not_map = rpc_settings_set(s, j(R"({"values":[1]})"));
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error().code, proto::kInvalidParamsCode);
  EXPECT_EQ(not_map.error().message, "invalid type: sequence, expected a map");
  EXPECT_EQ(rpc_settings_set(s, j("{}")).error().message, "missing field `values`");
  EXPECT_EQ(rpc_settings_set(s, j(R"({"values":{}})")).value(), json::Value::object());
  EXPECT_EQ(rpc_settings_set(s, j(R"({"values":{"notify.sound":true}})")).value(), j(R"({"notify.sound":true})"));

  EXPECT_EQ(rpc_speed_set_global(s, json::Value(nullptr)).value(), j(R"({"speed.global_limit":0})"));
  EXPECT_EQ(rpc_speed_set_global(s, j("[2048]")).value(), j(R"({"speed.global_limit":2048})"));
  EXPECT_EQ(row("speed.global_limit"), "2048");
  EXPECT_EQ(rpc_speed_set_global(s, j("[]")).error().message,
            "invalid length 0, expected struct SpeedParams with 1 element");
  EXPECT_EQ(rpc_speed_set_global(s, j(R"({"bytes_per_sec":-1})")).error().code, proto::kInvalidParamsCode);

  EXPECT_EQ(rpc_settings_locked(s).value(), j(R"(["api.port"])"));
}

}  // namespace
}  // namespace orvane::core

namespace orvane::core::test {
namespace {

TEST_F(ManagerTest, AChangedSettingAppliesItsEffectAndOneStoredAgainNothing) {
  start_up();
  // The stored level is the process's: put it back whatever happens here.
  struct Restore {
    ~Restore() { parse_log_level(json::Value("info")); }
  } restore;
  net::SharedHttpClient client;
  const auto main_queue_announced = [this](std::uint32_t concurrency) {
    for (const auto& event : drain()) {
      const auto* changed = std::get_if<proto::event::QueueChanged>(&event);
      if (!changed) continue;
      for (const auto& queue : changed->queues) {
        if (queue.builtin && queue.concurrency == concurrency) return true;
      }
    }
    return false;
  };
  // Each effect: its setting, how to move the engine away from what the setting asks (so that a
  // second store of the same value shows whether anything ran) and how to see it applied.
  struct Case {
    std::string_view key;
    json::Value value;
    std::function<void()> move_away;
    std::function<bool()> applied;
  };
  const Case cases[] = {
      {"speed.global_limit", 123456, [&] { manager_->global_limiter()->set_rate(7); },
       [&] { return manager_->global_limiter()->rate() == 123456; }},
      {"advanced.log_level", "debug", [] { parse_log_level(json::Value("error")); },
       [] { return current_log_level() == proto::LogLevel::Debug; }},
      {"proxy.mode", "none", [&] { client = manager_->http_client(); }, [&] { return manager_->http_client() != client; }},
      {"queue.main_concurrency", 5, [&] { (void)drain(); }, [&] { return main_queue_announced(5); }},
  };
  for (const auto& c : cases) {
    c.move_away();
    set(c.key, c.value);
    EXPECT_TRUE(c.applied()) << c.key << " changed";
    c.move_away();
    set(c.key, c.value);
    EXPECT_FALSE(c.applied()) << c.key << " stored again as it was";
  }
}

}  // namespace
}  // namespace orvane::core::test
