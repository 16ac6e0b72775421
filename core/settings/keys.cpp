#include "core/settings/keys.hpp"

#include <array>

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "core/paths/paths.hpp"

namespace orvane::core {
namespace {

using K = SettingKind;
using C = SettingCheck;

constexpr std::array<std::string_view, 4> kLogLevels{"error", "warn", "info", "debug"};
constexpr std::array<std::string_view, 2> kChannels{"stable", "beta"};
constexpr std::array<std::string_view, 8> kQualities{"ask", "best", "2160", "1440", "1080", "720", "480", "360"};
constexpr std::array<std::string_view, 3> kContainers{"mp4", "mkv", "webm"};
constexpr std::array<std::string_view, 4> kAudioFormats{"m4a", "mp3", "opus", "flac"};
constexpr std::array<std::string_view, 4> kProxyModes{"system", "none", "manual", "pac"};
constexpr std::array<std::string_view, 4> kDohProviders{"", "cloudflare", "google", "quad9"};

constexpr SettingSpec flag(std::string_view key, bool on, std::uint8_t effects = kEffectNone) {
  return {key, K::Boolean, on ? "true" : "false", C::None, 0, 0, {}, false, effects};
}
constexpr SettingSpec number(std::string_view key, std::string_view value, std::uint8_t effects = kEffectNone) {
  return {key, K::Number, value, C::None, 0, 0, {}, false, effects};
}
constexpr SettingSpec ranged(std::string_view key, std::string_view value, std::uint64_t min, std::uint64_t max,
                             std::uint8_t effects = kEffectNone) {
  return {key, K::Number, value, C::Range, min, max, {}, false, effects};
}
constexpr SettingSpec text(std::string_view key, std::string_view value, std::uint8_t effects = kEffectNone) {
  return {key, K::Text, value, C::None, 0, 0, {}, false, effects};
}
constexpr SettingSpec choice(std::string_view key, std::string_view value, std::span<const std::string_view> choices,
                             std::uint8_t effects = kEffectNone) {
  return {key, K::Text, value, C::Choices, 0, 0, choices, false, effects};
}
constexpr SettingSpec list(std::string_view key, std::string_view value, std::uint8_t effects = kEffectNone) {
  return {key, K::List, value, C::None, 0, 0, {}, false, effects};
}

constexpr std::uint8_t kNet = kEffectNetwork;

constexpr std::array<SettingSpec, 100> kSettings{{
    // general
    flag("general.onboarded", false),
    text("general.language", R"("system")"),
    text("general.theme", R"("system")"),
    text("general.accent", R"("system")"),
    flag("general.autostart", true),
    flag("general.start_minimized", true),
    flag("general.close_to_tray", true),
    number("general.font_scale", "100"),
    flag("general.compact", false),
    flag("general.floating_window", false),
    flag("general.floating_on_top", true),
    ranged("general.floating_opacity", "90", 30, 100),
    // downloads
    text("download.dir", ""),
    flag("download.subdir_by_category", true),
    flag("download.show_confirm", true),
    flag("download.show_progress", true),
    flag("download.show_complete", true),
    text("download.on_conflict", R"("rename")"),
    flag("download.preallocate", true),
    flag("download.prevent_sleep", true),
    number("download.min_free_space", "524288000"),
    flag("download.ignore_mtime_change", true),
    text("download.temp_dir", R"("")"),
    // connections
    ranged("conn.per_download", "8", 1, 32),
    ranged("conn.max_total", "64", 1, 512),
    ranged("conn.connect_timeout", "15", 1, 300, kNet),
    ranged("conn.read_timeout", "60", 5, 3600, kNet),
    number("conn.max_retries", "20"),
    text("conn.user_agent", R"("")"),
    flag("conn.verify_tls", true, kNet),
    {"conn.per_host_overrides", K::Object, "{}", C::HostOverrides},
    // speed, quota and sync
    number("speed.global_limit", "0", kEffectSpeedLimit),
    list("speed.presets", "[1048576,204800]"),
    flag("speed.pause_on_metered", false),
    flag("speed.smart", false),
    {"speed.schedule", K::List, "[]", C::Schedule, 0, 0, {}, false, kEffectSpeedLimit},
    number("speed.quota", "0"),
    ranged("speed.quota_reset_day", "1", 1, 28),
    number("speed.quota_window", "0"),
    ranged("speed.quota_window_hours", "4", 1, 168),
    ranged("speed.quota_warn_pct", "80", 1, 100),
    number("sync.interval_hours", "24"),
    // browser
    flag("browser.capture", true),
    text("browser.extensions",
         R"("zip rar 7z tar gz bz2 xz iso exe msi apk dmg pkg deb rpm appimage mp4 mkv avi mov wmv flv webm m4v )"
         R"(mp3 m4a aac flac wav ogg opus pdf doc docx xls xlsx ppt pptx epub bin img torrent")"),
    number("browser.min_size", "1048576"),
    list("browser.blocklist", "[]"),
    list("browser.url_exclude",
         R"(["*/favicon.ico","*://*.doubleclick.net/*","*://*.googlesyndication.com/*",)"
         R"("*://*.google-analytics.com/*","*/sounds/*","*/notification*.mp3"])"),
    flag("browser.video_button", true),
    list("browser.video_button_exclude", "[]"),
    text("browser.bypass_key", R"("alt")"),
    flag("browser.watch_clipboard", false),
    // queues and notifications
    number("queue.main_concurrency", "3", kEffectMainQueue),
    flag("queue.resume_on_start", true),
    flag("notify.complete", true),
    flag("notify.failed", true),
    flag("notify.queue_done", true),
    flag("notify.sound", false),
    // BitTorrent, archives, security and commands
    ranged("torrent.port", "0", 0, 65535, kEffectTorrent),
    flag("torrent.dht", true, kEffectTorrent),
    flag("torrent.lsd", true, kEffectTorrent),
    number("torrent.upload_limit", "0", kEffectTorrent),
    ranged("torrent.seed_ratio_pct", "100", 0, 10000, kEffectTorrent),
    number("torrent.seed_minutes", "0", kEffectTorrent),
    flag("archive.extract", false),
    flag("archive.delete_after", false),
    flag("security.av_scan", false),
    text("security.av_path", R"("")"),
    text("security.av_args", R"("")"),
    text("advanced.post_command", R"("")"),
    // logs, maintenance and updates
    choice("advanced.log_level", R"("info")", kLogLevels, kEffectLog),
    ranged("advanced.log_retention_days", "14", 1, 365),
    flag("advanced.crash_reports", false, kEffectLog),
    number("advanced.auto_clean_days", "0"),
    flag("update.auto_check", true),
    choice("update.channel", R"("stable")", kChannels),
    // media pages and helper tools
    choice("media.default_quality", R"("ask")", kQualities),
    choice("media.container", R"("mp4")", kContainers),
    choice("media.audio_format", R"("m4a")", kAudioFormats),
    list("media.subtitle_langs", R"(["ar","en"])"),
    flag("media.embed_subs", true),
    flag("media.embed_thumbnail", true),
    flag("media.embed_metadata", true),
    text("media.filename_template", R"("{title} [{height}p]")"),
    ranged("media.min_duration", "30", 0, 3600),
    flag("media.auto_update_ytdlp", true),
    text("media.ytdlp_path", R"("")"),
    text("media.ffmpeg_path", R"("")"),
    flag("media.use_browser_cookies", true),
    number("media.helpers_last_check", "0"),
    // network, local API and grabber
    choice("proxy.mode", R"("system")", kProxyModes, kNet),
    text("proxy.url", R"("")", kNet),
    text("proxy.username", R"("")", kNet),
    text("proxy.pac_url", R"("")", kNet),
    list("proxy.bypass", "[]", kNet),
    choice("net.doh", R"("")", kDohProviders, kNet),
    text("net.interface", R"("")", kNet),
    flag("api.enabled", false),
    ranged("api.port", "6800", 1024, 65535),
    {"api.token", K::Text, R"("")", C::None, 0, 0, {}, true},
    ranged("grabber.delay_ms", "1000", 0, 60000),
}};

constexpr std::string_view kDownloadDirKey = "download.dir";

// The fixed defaults, parsed once; `download.dir` is filled in per call.
const json::Value& fixed_defaults() {
  static const json::Value defaults = [] {
    json::Value out = json::Value::object();
    for (const auto& entry : kSettings) {
      if (entry.default_json.empty()) continue;
      out[std::string(entry.key)] = *json::parse(entry.default_json);
    }
    return out;
  }();
  return defaults;
}

json::Value computed_default(std::string_view key) {
  if (key == kDownloadDirKey) return json::Value(default_download_dir().string());
  return json::Value(nullptr);
}

bool kind_matches(SettingKind kind, const json::Value& value) {
  switch (kind) {
    case K::Boolean:
      return value.is_boolean();
    case K::Number:
      return value.is_number();
    case K::Text:
      return value.is_string();
    case K::List:
      return value.is_array();
    case K::Object:
      return value.is_object();
  }
  return false;
}

std::string joined_choices(std::span<const std::string_view> choices) {
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i) out += ", ";
    out += choices[i];
  }
  return out;
}

// Exactly two digits each, hours 00–23 and minutes 00–59.
bool is_hhmm(const json::Value& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  auto digit = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  if (s.size() != 5 || s[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return false;
  const int hours = (s[0] - '0') * 10 + (s[1] - '0');
  const int minutes = (s[3] - '0') * 10 + (s[4] - '0');
  return hours < 24 && minutes < 60;
}

bool valid_schedule(const json::Value& value) {
  for (const auto& entry : value) {
    if (!entry.is_object()) return false;
    auto from = entry.find("from");
    auto to = entry.find("to");
    auto limit = entry.find("limit");
    if (from == entry.end() || to == entry.end() || limit == entry.end()) return false;
    if (!is_hhmm(*from) || !is_hhmm(*to) || !unsigned_integer(*limit)) return false;
  }
  return true;
}

bool valid_host_pattern(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool valid_overrides(const json::Value& value) {
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!valid_host_pattern(it.key())) return false;
    const auto n = unsigned_integer(it.value());
    if (!n || *n < 1 || *n > 32) return false;
  }
  return true;
}

bool all_texts(const json::Value& list) {
  for (const auto& element : list) {
    if (!element.is_string()) return false;
  }
  return true;
}

}  // namespace

std::span<const SettingSpec> setting_specs() { return kSettings; }

const SettingSpec* find_setting(std::string_view key) {
  for (const auto& entry : kSettings) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

proto::SettingsMap settings_defaults() {
  json::Value out = fixed_defaults();
  out[std::string(kDownloadDirKey)] = computed_default(kDownloadDirKey);
  return out;
}

std::optional<json::Value> setting_default(std::string_view key) {
  const auto* entry = find_setting(key);
  if (!entry) return std::nullopt;
  if (entry->default_json.empty()) return computed_default(key);
  return fixed_defaults().at(std::string(key));
}

std::optional<std::uint64_t> unsigned_integer(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Values built in code rather than parsed hold non-negative integers as signed.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::string> validate_setting(std::string_view key, const json::Value& value) {
  const auto* entry = find_setting(key);
  if (!entry) return fmt::format("unknown setting: {}", key);
  const auto fallback = setting_default(key).value();
  if (!kind_matches(entry->kind, value)) {
    return fmt::format("{}: expected the same type as {}", key, json::dump(fallback));
  }
  switch (entry->check) {
    case C::Range: {
      const auto n = unsigned_integer(value);
      if (!n || *n < entry->min || *n > entry->max) {
        return fmt::format("{} must be {}\u2013{}", key, entry->min, entry->max);
      }
      break;
    }
    case C::Choices: {
      const auto& s = value.get_ref<const std::string&>();
      bool found = false;
      for (const auto choice : entry->choices) found = found || choice == s;
      if (!found) return fmt::format("{} must be one of: {}", key, joined_choices(entry->choices));
      break;
    }
    case C::Schedule:
      if (!valid_schedule(value)) return std::string("speed.schedule entries need from, to (HH:MM) and limit (bytes/s)");
      return std::nullopt;
    case C::HostOverrides:
      if (!valid_overrides(value)) return std::string("conn.per_host_overrides maps hosts to 1\u201332 connections");
      break;
    case C::None:
      break;
  }
  if (entry->kind == K::List && all_texts(fallback) && !all_texts(value)) {
    return fmt::format("{} must be a list of strings", key);
  }
  return std::nullopt;
}

bool is_network_setting(std::string_view key) {
  if (key.starts_with("proxy.")) return true;
  const auto* entry = find_setting(key);
  return entry && (entry->effects & kEffectNetwork) != 0;
}

std::uint8_t settings_effects(const proto::SettingsMap& values) {
  std::uint8_t effects = kEffectNone;
  if (!values.is_object()) return effects;
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (const auto* entry = find_setting(it.key())) effects |= entry->effects;
    if (is_network_setting(it.key())) effects |= kEffectNetwork;
  }
  return effects;
}

std::int64_t main_queue_concurrency(const json::Value& value) {
  const auto n = unsigned_integer(value);
  if (!n || *n < 1 || *n > 32) return 3;
  return static_cast<std::int64_t>(*n);
}

std::optional<std::uint32_t> parse_hhmm(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view s = value.get_ref<const std::string&>();
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hours = base::parse_decimal<std::uint32_t>(s.substr(0, colon));
  const auto minutes = base::parse_decimal<std::uint32_t>(s.substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  return *hours * 60 + *minutes;
}

std::optional<std::uint64_t> scheduled_limit(const json::Value& schedule, std::uint32_t minute) {
  if (!schedule.is_array()) return std::nullopt;
  for (const auto& entry : schedule) {
    if (!entry.is_object()) continue;
    const auto from_it = entry.find("from");
    const auto to_it = entry.find("to");
    if (from_it == entry.end() || to_it == entry.end()) continue;
    const auto from = parse_hhmm(*from_it);
    const auto to = parse_hhmm(*to_it);
    if (!from || !to) continue;
    const bool covers = (*from <= *to) ? (*from <= minute && minute < *to) : (minute >= *from || minute < *to);
    if (!covers) continue;
    const auto limit_it = entry.find("limit");
    if (limit_it == entry.end()) continue;
    if (const auto limit = unsigned_integer(*limit_it)) return limit;
  }
  return std::nullopt;
}

std::uint64_t effective_speed_limit(std::uint64_t chosen, std::uint64_t cap) {
  if (chosen == 0) return cap;
  if (cap != 0 && chosen >= cap) return cap;
  return chosen;
}

}  // namespace orvane::core
