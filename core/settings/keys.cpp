/*
 * Holds the table of settings and the rules for checking, reading and applying their values. Each
 * row gives a key's kind, default, check and effects; lookups, validation and effect masks all
 * work from it. Writers ask `validate_setting`, which returns a message for a bad value. Readers
 * use the `read_as` overloads, which run the same validation and fall back to the default, so a
 * bad stored value does not reach them. The last functions interpret single values: the main
 * queue's size, the speed schedule and the limit that results.
 */
#include "core/settings/keys.hpp"

#include <array>

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/url.hpp"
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

// The helpers below build one row each. The key's type also selects the `read_as` overload that
// later reads the setting, so the two must agree. Defaults are JSON text, which is why texts in
// the table carry their own quotes.
constexpr SettingSpec flag(FlagKey key, bool on, std::uint8_t effects = kEffectNone) {
  return {key.name, K::Boolean, on ? "true" : "false", C::None, 0, 0, {}, false, effects};
}
constexpr SettingSpec number(NumberKey key, std::string_view value, std::uint8_t effects = kEffectNone) {
  return {key.name, K::Number, value, C::None, 0, 0, {}, false, effects};
}
// Both bounds are inclusive. `CountKey` values read as a plain number, with no "none" case,
// because the range check has already ruled out negatives and fractions.
constexpr SettingSpec ranged(CountKey key, std::string_view value, std::uint64_t min, std::uint64_t max,
                             std::uint8_t effects = kEffectNone) {
  return {key.name, K::Number, value, C::Range, min, max, {}, false, effects};
}
constexpr SettingSpec text(TextKey key, std::string_view value, std::uint8_t effects = kEffectNone) {
  return {key.name, K::Text, value, C::None, 0, 0, {}, false, effects};
}
constexpr SettingSpec https_address(TextKey key, std::string_view value) {
  return {key.name, K::Text, value, C::HttpsAddress, 0, 0, {}, false, kEffectNone};
}
constexpr SettingSpec choice(TextKey key, std::string_view value, std::span<const std::string_view> choices,
                             std::uint8_t effects = kEffectNone) {
  return {key.name, K::Text, value, C::Choices, 0, 0, choices, false, effects};
}
constexpr SettingSpec list(TextListKey key, std::string_view value, std::uint8_t effects = kEffectNone) {
  return {key.name, K::List, value, C::None, 0, 0, {}, false, effects};
}
// The kind is passed in because a `JsonKey` may hold a list or an object.
constexpr SettingSpec records(JsonKey key, SettingKind kind, std::string_view value, SettingCheck check = C::None,
                              std::uint8_t effects = kEffectNone) {
  return {key.name, kind, value, check, 0, 0, {}, false, effects};
}
constexpr SettingSpec secret(TextKey key) { return {key.name, K::Text, R"("")", C::None, 0, 0, {}, true}; }

constexpr std::uint8_t kNet = kEffectNetwork;

// Each default must parse as JSON and satisfy its own row's check: it replaces refused values and
// is not validated again at that point.
constexpr std::array<SettingSpec, 101> kSettings{{
    // general
    flag(keys::kGeneralOnboarded, false),
    text(keys::kGeneralLanguage, R"("system")"),
    text(keys::kGeneralTheme, R"("system")"),
    text(keys::kGeneralAccent, R"("system")"),
    flag(keys::kGeneralAutostart, true),
    flag(keys::kGeneralStartMinimized, true),
    flag(keys::kGeneralCloseToTray, true),
    number(keys::kGeneralFontScale, "100"),
    flag(keys::kGeneralCompact, false),
    flag(keys::kGeneralFloatingWindow, false),
    flag(keys::kGeneralFloatingOnTop, true),
    ranged(keys::kGeneralFloatingOpacity, "90", 30, 100),
    // downloads
    text(keys::kDownloadDir, ""),
    flag(keys::kDownloadSubdirByCategory, true),
    flag(keys::kDownloadShowConfirm, true),
    flag(keys::kDownloadShowProgress, true),
    flag(keys::kDownloadShowComplete, true),
    text(keys::kDownloadOnConflict, R"("rename")"),
    flag(keys::kDownloadPreallocate, true),
    flag(keys::kDownloadPreventSleep, true),
    number(keys::kDownloadMinFreeSpace, "524288000"),
    flag(keys::kDownloadIgnoreMtimeChange, true),
    text(keys::kDownloadTempDir, R"("")"),
    // connections
    ranged(keys::kConnPerDownload, "8", 1, 32),
    ranged(keys::kConnMaxTotal, "64", 1, 512),
    ranged(keys::kConnConnectTimeout, "15", 1, 300, kNet),
    ranged(keys::kConnReadTimeout, "60", 5, 3600, kNet),
    number(keys::kConnMaxRetries, "20"),
    text(keys::kConnUserAgent, R"("")"),
    flag(keys::kConnVerifyTls, true, kNet),
    records(keys::kConnPerHostOverrides, K::Object, "{}", C::HostOverrides),
    // speed, quota and sync
    number(keys::kSpeedGlobalLimit, "0", kEffectSpeedLimit),
    records(keys::kSpeedPresets, K::List, "[1048576,204800]"),
    flag(keys::kSpeedPauseOnMetered, false, kEffectMetered),
    flag(keys::kSpeedSmart, false),
    records(keys::kSpeedSchedule, K::List, "[]", C::Schedule, kEffectSpeedLimit),
    number(keys::kSpeedQuota, "0"),
    ranged(keys::kSpeedQuotaResetDay, "1", 1, 28),
    number(keys::kSpeedQuotaWindow, "0"),
    ranged(keys::kSpeedQuotaWindowHours, "4", 1, 168),
    ranged(keys::kSpeedQuotaWarnPct, "80", 1, 100),
    number(keys::kSyncIntervalHours, "24"),
    // browser
    flag(keys::kBrowserCapture, true),
    text(keys::kBrowserExtensions,
         R"("zip rar 7z tar gz bz2 xz iso exe msi apk dmg pkg deb rpm appimage mp4 mkv avi mov wmv flv webm m4v )"
         R"(mp3 m4a aac flac wav ogg opus pdf doc docx xls xlsx ppt pptx epub bin img torrent")"),
    number(keys::kBrowserMinSize, "1048576"),
    list(keys::kBrowserBlocklist, "[]"),
    list(keys::kBrowserUrlExclude,
         R"(["*/favicon.ico","*://*.doubleclick.net/*","*://*.googlesyndication.com/*",)"
         R"("*://*.google-analytics.com/*","*/sounds/*","*/notification*.mp3"])"),
    flag(keys::kBrowserVideoButton, true),
    list(keys::kBrowserVideoButtonExclude, "[]"),
    text(keys::kBrowserBypassKey, R"("alt")"),
    flag(keys::kBrowserWatchClipboard, false),
    // queues and notifications
    number(keys::kQueueMainConcurrency, "3", kEffectMainQueue),
    flag(keys::kQueueResumeOnStart, true),
    flag(keys::kNotifyComplete, true),
    flag(keys::kNotifyFailed, true),
    flag(keys::kNotifyQueueDone, true),
    flag(keys::kNotifySound, false),
    // BitTorrent, archives, security and commands
    ranged(keys::kTorrentPort, "0", 0, 65535, kEffectTorrent),
    flag(keys::kTorrentDht, true, kEffectTorrent),
    flag(keys::kTorrentLsd, true, kEffectTorrent),
    number(keys::kTorrentUploadLimit, "0", kEffectTorrent),
    ranged(keys::kTorrentSeedRatioPct, "100", 0, 10000, kEffectTorrent),
    number(keys::kTorrentSeedMinutes, "0", kEffectTorrent),
    flag(keys::kArchiveExtract, false),
    flag(keys::kArchiveDeleteAfter, false),
    flag(keys::kSecurityAvScan, false),
    text(keys::kSecurityAvPath, R"("")"),
    text(keys::kSecurityAvArgs, R"("")"),
    text(keys::kAdvancedPostCommand, R"("")"),
    // logs, maintenance and updates
    choice(keys::kAdvancedLogLevel, R"("info")", kLogLevels, kEffectLog),
    ranged(keys::kAdvancedLogRetentionDays, "14", 1, 365),
    flag(keys::kAdvancedCrashReports, false, kEffectLog),
    number(keys::kAdvancedAutoCleanDays, "0"),
    flag(keys::kUpdateAutoCheck, true),
    choice(keys::kUpdateChannel, R"("stable")", kChannels),
    // media pages and helper tools
    choice(keys::kMediaDefaultQuality, R"("ask")", kQualities),
    choice(keys::kMediaContainer, R"("mp4")", kContainers),
    choice(keys::kMediaAudioFormat, R"("m4a")", kAudioFormats),
    list(keys::kMediaSubtitleLangs, R"(["ar","en"])"),
    flag(keys::kMediaEmbedSubs, true),
    flag(keys::kMediaEmbedThumbnail, true),
    flag(keys::kMediaEmbedMetadata, true),
    text(keys::kMediaFilenameTemplate, R"("{title} [{height}p]")"),
    ranged(keys::kMediaMinDuration, "30", 0, 3600),
    flag(keys::kMediaAutoUpdateYtdlp, true),
    text(keys::kMediaYtdlpPath, R"("")"),
    text(keys::kMediaFfmpegPath, R"("")"),
    flag(keys::kMediaUseBrowserCookies, true),
    number(keys::kMediaHelpersLastCheck, "0"),
    https_address(keys::kMediaHelpersHost, R"("https://github.com")"),
    // network, local API and grabber
    choice(keys::kProxyMode, R"("system")", kProxyModes, kNet),
    text(keys::kProxyUrl, R"("")", kNet),
    text(keys::kProxyUsername, R"("")", kNet),
    text(keys::kProxyPacUrl, R"("")", kNet),
    list(keys::kProxyBypass, "[]", kNet),
    choice(keys::kNetDoh, R"("")", kDohProviders, kNet),
    text(keys::kNetInterface, R"("")", kNet),
    flag(keys::kApiEnabled, false),
    ranged(keys::kApiPort, "6800", 1024, 65535),
    secret(keys::kApiToken),
    ranged(keys::kGrabberDelayMs, "1000", 0, 60000),
}};

// Every row named, each name once: a missing row (the array fills up with empty ones) or a key used
// twice fails the build.
constexpr bool rows_distinct() {
  // Each key is compared with the ones before it, which covers every pair once.
  for (std::size_t i = 0; i < kSettings.size(); ++i) {
    if (kSettings[i].key.empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kSettings[i].key == kSettings[j].key) return false;
    }
  }
  return true;
}
static_assert(rows_distinct());

constexpr std::string_view kDownloadDirKey = keys::kDownloadDir.name;

// The fixed defaults, parsed once; `download.dir` is filled in per call.
const json::Value& fixed_defaults() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Initialisation of a local static is thread-safe.
  static const json::Value defaults = [] {
    json::Value out = json::Value::object();
    for (const auto& entry : kSettings) {
      // A row without default text has its default computed on request; there is nothing to parse
      // here.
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

// Compares only the JSON type. For numbers this lets 2.5 and -1 through; a row with a range
// refuses them later.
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
  // The length test comes first and short-circuits the rest, so `digit` does not index past the
  // end of a shorter text. "7:30" fails here because it has four characters.
  if (s.size() != 5 || s[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return false;
  const int hours = (s[0] - '0') * 10 + (s[1] - '0');
  const int minutes = (s[3] - '0') * 10 + (s[4] - '0');
  // "23:45" gives 23 and 45 and passes; "24:00" is refused, so an entry that runs to midnight has
  // to end at "00:00".
  return hours < 24 && minutes < 60;
}

// Expects a list, which the kind check has established. An empty list passes, extra members are
// ignored, and `from` may be later than `to` for a span over midnight.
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

// Takes letters, digits, "*", "-" and ".", so "*.example.com" passes, while "example.com:8080" is
// refused for its colon.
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
    // Anything but a whole number from 1 to 32 refuses the entire object: 0 and 33 both fail.
    if (!n || *n < 1 || *n > 32) return false;
  }
  return true;
}

bool is_https_address(std::string_view text) {
  const auto url = base::Url::parse(text);
  return url && url->scheme() == "https" && !url->hostname().empty();
}

bool all_texts(const json::Value& list) {
  for (const auto& element : list) {
    if (!element.is_string()) return false;
  }
  return true;
}

// The value, or the default when the checks refuse it.
json::Value checked(std::string_view key, const json::Value& value) {
  // `validate_setting` returns a message on failure, so an empty result means the value is good.
  // An unknown key fails too and, having no default, reads as null.
  if (!validate_setting(key, value)) return value;
  return setting_default(key).value_or(json::Value(nullptr));
}

}  // namespace

std::span<const SettingSpec> setting_specs() { return kSettings; }

// Returns a pointer into the constant table, valid for the whole run, or null for an unknown key.
const SettingSpec* find_setting(std::string_view key) {
  for (const auto& entry : kSettings) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

proto::SettingsMap settings_defaults() {
  // Works on a copy, so the shared defaults stay unchanged while the download folder is worked out
  // anew.
  json::Value out = fixed_defaults();
  out[std::string(kDownloadDirKey)] = computed_default(kDownloadDirKey);
  return out;
}

// None means the key is unknown.
std::optional<json::Value> setting_default(std::string_view key) {
  const auto* entry = find_setting(key);
  if (!entry) return std::nullopt;
  if (entry->default_json.empty()) return computed_default(key);
  // `at` finds the key because `fixed_defaults` holds each row that has default text.
  return fixed_defaults().at(std::string(key));
}

// Like the other `read_as` overloads, this does not report a bad value: it reads the default in
// its place.
bool read_as(FlagKey key, const json::Value& value) {
  const auto v = checked(key.name, value);
  return v.is_boolean() && v.get<bool>();
}

// With `kConnPerDownload`, a stored 99 lies outside 1 to 32 and reads as the default, 8.
std::uint64_t read_as(CountKey key, const json::Value& value) {
  return unsigned_integer(checked(key.name, value)).value_or(0);
}

// A `NumberKey` row has no range, so -5 passes validation as a number and reads as none. The
// caller decides what none means.
std::optional<std::uint64_t> read_as(NumberKey key, const json::Value& value) {
  return unsigned_integer(checked(key.name, value));
}

std::string read_as(TextKey key, const json::Value& value) {
  const auto v = checked(key.name, value);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// One wrong element discards the whole list, not just that element: ["ar", 5] for
// `kMediaSubtitleLangs` reads as the default ["ar","en"].
std::vector<std::string> read_as(TextListKey key, const json::Value& value) {
  std::vector<std::string> out;
  for (const auto& element : checked(key.name, value)) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

json::Value read_as(JsonKey key, const json::Value& value) { return checked(key.name, value); }

// Gives none for negatives and for floating-point numbers, even whole ones such as 3.0. The range,
// schedule and host checks rely on this to demand whole numbers.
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
  // The key is known here, so a default exists and `value()` does not throw.
  const auto fallback = setting_default(key).value();
  // The type is settled before the checks below, which take a string reference or walk the members
  // without testing the type again.
  if (!kind_matches(entry->kind, value)) {
    return fmt::format("{}: expected the same type as {}", key, json::dump(fallback));
  }
  switch (entry->check) {
    case C::Range: {
      const auto n = unsigned_integer(value);
      // A negative or fractional number gives none and gets the same message as one outside the
      // range.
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
      // Returns at once instead of breaking. The schedule's default is an empty list, which counts
      // as a list of texts, so the test after the switch would refuse each valid schedule for
      // holding objects.
      return std::nullopt;
    case C::HostOverrides:
      if (!valid_overrides(value)) return std::string("conn.per_host_overrides maps hosts to 1\u201332 connections");
      break;
    case C::HttpsAddress:
      if (!is_https_address(value.get_ref<const std::string&>())) return fmt::format("{} must be an https address", key);
      break;
    case C::None:
      break;
  }
  // The default shows what a list may hold. `kSpeedPresets` has numbers in its default and skips
  // this test; a list whose default is empty is held to strings.
  if (entry->kind == K::List && all_texts(fallback) && !all_texts(value)) {
    return fmt::format("{} must be a list of strings", key);
  }
  return std::nullopt;
}

bool is_network_setting(std::string_view key) {
  // The prefix decides before the table is asked, so a "proxy." key counts as a network setting
  // even without a row.
  if (key.starts_with("proxy.")) return true;
  const auto* entry = find_setting(key);
  return entry && (entry->effects & kEffectNetwork) != 0;
}

std::uint8_t setting_effects(std::string_view key) {
  const auto* entry = find_setting(key);
  std::uint8_t effects = entry ? entry->effects : std::uint8_t{kEffectNone};
  // Adds the network effect for "proxy." keys whose row lacks it or that have no row; other
  // unknown keys have no effect.
  if (is_network_setting(key)) effects |= kEffectNetwork;
  return effects;
}

// Merges the effects of all changed keys into one mask, so an effect shared by several keys
// appears once. Changing `kSpeedGlobalLimit` and `kTorrentPort` together sets the speed limit and
// torrent bits. Only the keys matter, not the values.
std::uint8_t settings_effects(const proto::SettingsMap& values) {
  std::uint8_t effects = kEffectNone;
  if (!values.is_object()) return effects;
  for (auto it = values.begin(); it != values.end(); ++it) effects |= setting_effects(it.key());
  return effects;
}

// The setting's row has no range, so the bounds are applied here: 0, 33 or a value that is not a
// whole number gives 3. That number repeats the default in the table; change both together.
std::int64_t main_queue_concurrency(const json::Value& value) {
  const auto n = unsigned_integer(value);
  if (!n || *n < 1 || *n > 32) return 3;
  return static_cast<std::int64_t>(*n);
}

// Returns minutes since midnight and is looser than `is_hhmm`: "7:30" is accepted and gives 7 * 60
// + 30 = 450. Hours and minutes are not bounded here.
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

// The first entry that covers `minute` and has a readable limit wins, so the order of the list
// matters. Entries that do not read are skipped, and none means no entry applies.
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
    // The start is included and the end is not. A span over midnight has `from` after `to`: 23:00
    // to 07:00 is 1380 to 420, which covers minutes 1400 and 60 but not 420. Equal times cover
    // nothing.
    const bool covers = (*from <= *to) ? (*from <= minute && minute < *to) : (minute >= *from || minute < *to);
    if (!covers) continue;
    const auto limit_it = entry.find("limit");
    if (limit_it == entry.end()) continue;
    if (const auto limit = unsigned_integer(*limit_it)) return limit;
  }
  return std::nullopt;
}

// Zero means no limit on either side, so a plain minimum would be wrong. Otherwise the smaller one
// holds: (0, 500) and (800, 500) give 500, while (300, 0) and (300, 500) give 300.
std::uint64_t effective_speed_limit(std::uint64_t chosen, std::uint64_t cap) {
  if (chosen == 0) return cap;
  if (cap != 0 && chosen >= cap) return cap;
  return chosen;
}

}  // namespace orvane::core
