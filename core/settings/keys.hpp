#pragma once
// The one table of settings: every key with its JSON kind, default, check and the parts of the
// running engine that must follow a change. Checks, "settings.get" and the policy read only this.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "proto/records.hpp"

namespace orvane::core {

enum class SettingKind : std::uint8_t { Boolean, Number, Text, List, Object };

// The check beyond the kind. A list whose default holds only texts (an empty one too) also needs
// text elements; that follows from the default and needs no entry here.
enum class SettingCheck : std::uint8_t {
  None,
  Range,          // an unsigned integer from `min` to `max`, both included
  Choices,        // one of `choices`, case included
  Schedule,       // `speed.schedule` entries
  HostOverrides,  // `conn.per_host_overrides`
  HttpsAddress,   // an https address with a host
};

// What a change of the key asks of the running engine (bits).
enum SettingEffect : std::uint8_t {
  kEffectNone = 0,
  kEffectSpeedLimit = 1,  // recompute the global speed limit
  kEffectLog = 2,         // log level or crash reports
  kEffectTorrent = 4,     // BitTorrent session settings
  kEffectNetwork = 8,     // rebuild the shared HTTP client
  kEffectMainQueue = 16,  // the builtin queue (its row is written with the setting; "queue.changed")
  kEffectMetered = 32,    // whether the metered link is watched
};

struct SettingSpec {
  std::string_view key;
  SettingKind kind;
  // Compact JSON; empty only for `download.dir`, whose default is computed on every call.
  std::string_view default_json;
  SettingCheck check = SettingCheck::None;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::span<const std::string_view> choices = {};
  bool secret = false;  // lives in the credential store, never set by policy
  std::uint8_t effects = kEffectNone;
};

// A setting's name and the type its value reads as (see `SettingReader`). The table is built from
// the keys below, so each of them names a row of a matching kind.
template <class Value>
struct SettingKey {
  constexpr explicit SettingKey(std::string_view key) : name(key) {}
  std::string_view name;
};

using FlagKey = SettingKey<bool>;
using CountKey = SettingKey<std::uint64_t>;                  // a number with a range: an unsigned integer
using NumberKey = SettingKey<std::optional<std::uint64_t>>;  // any number: none unless an unsigned integer
using TextKey = SettingKey<std::string>;
using TextListKey = SettingKey<std::vector<std::string>>;
using JsonKey = SettingKey<json::Value>;                     // records the caller reads itself

namespace keys {
// general
inline constexpr FlagKey kGeneralOnboarded{"general.onboarded"};
inline constexpr TextKey kGeneralLanguage{"general.language"};
inline constexpr TextKey kGeneralTheme{"general.theme"};
inline constexpr TextKey kGeneralAccent{"general.accent"};
inline constexpr FlagKey kGeneralAutostart{"general.autostart"};
inline constexpr FlagKey kGeneralStartMinimized{"general.start_minimized"};
inline constexpr FlagKey kGeneralCloseToTray{"general.close_to_tray"};
inline constexpr NumberKey kGeneralFontScale{"general.font_scale"};
inline constexpr FlagKey kGeneralCompact{"general.compact"};
inline constexpr FlagKey kGeneralFloatingWindow{"general.floating_window"};
inline constexpr FlagKey kGeneralFloatingOnTop{"general.floating_on_top"};
inline constexpr CountKey kGeneralFloatingOpacity{"general.floating_opacity"};
// downloads
inline constexpr TextKey kDownloadDir{"download.dir"};
inline constexpr FlagKey kDownloadSubdirByCategory{"download.subdir_by_category"};
inline constexpr FlagKey kDownloadShowConfirm{"download.show_confirm"};
inline constexpr FlagKey kDownloadShowProgress{"download.show_progress"};
inline constexpr FlagKey kDownloadShowComplete{"download.show_complete"};
inline constexpr TextKey kDownloadOnConflict{"download.on_conflict"};
inline constexpr FlagKey kDownloadPreallocate{"download.preallocate"};
inline constexpr FlagKey kDownloadPreventSleep{"download.prevent_sleep"};
inline constexpr NumberKey kDownloadMinFreeSpace{"download.min_free_space"};
inline constexpr FlagKey kDownloadIgnoreMtimeChange{"download.ignore_mtime_change"};
inline constexpr TextKey kDownloadTempDir{"download.temp_dir"};
// connections
inline constexpr CountKey kConnPerDownload{"conn.per_download"};
inline constexpr CountKey kConnMaxTotal{"conn.max_total"};
inline constexpr CountKey kConnConnectTimeout{"conn.connect_timeout"};
inline constexpr CountKey kConnReadTimeout{"conn.read_timeout"};
inline constexpr NumberKey kConnMaxRetries{"conn.max_retries"};
inline constexpr TextKey kConnUserAgent{"conn.user_agent"};
inline constexpr FlagKey kConnVerifyTls{"conn.verify_tls"};
inline constexpr JsonKey kConnPerHostOverrides{"conn.per_host_overrides"};
// speed, quota and sync
inline constexpr NumberKey kSpeedGlobalLimit{"speed.global_limit"};
inline constexpr JsonKey kSpeedPresets{"speed.presets"};
inline constexpr FlagKey kSpeedPauseOnMetered{"speed.pause_on_metered"};
inline constexpr FlagKey kSpeedSmart{"speed.smart"};
inline constexpr JsonKey kSpeedSchedule{"speed.schedule"};
inline constexpr NumberKey kSpeedQuota{"speed.quota"};
inline constexpr CountKey kSpeedQuotaResetDay{"speed.quota_reset_day"};
inline constexpr NumberKey kSpeedQuotaWindow{"speed.quota_window"};
inline constexpr CountKey kSpeedQuotaWindowHours{"speed.quota_window_hours"};
inline constexpr CountKey kSpeedQuotaWarnPct{"speed.quota_warn_pct"};
inline constexpr NumberKey kSyncIntervalHours{"sync.interval_hours"};
// browser
inline constexpr FlagKey kBrowserCapture{"browser.capture"};
inline constexpr TextKey kBrowserExtensions{"browser.extensions"};
inline constexpr NumberKey kBrowserMinSize{"browser.min_size"};
inline constexpr TextListKey kBrowserBlocklist{"browser.blocklist"};
inline constexpr TextListKey kBrowserUrlExclude{"browser.url_exclude"};
inline constexpr FlagKey kBrowserVideoButton{"browser.video_button"};
inline constexpr TextListKey kBrowserVideoButtonExclude{"browser.video_button_exclude"};
inline constexpr TextKey kBrowserBypassKey{"browser.bypass_key"};
inline constexpr FlagKey kBrowserWatchClipboard{"browser.watch_clipboard"};
// queues and notifications
inline constexpr NumberKey kQueueMainConcurrency{"queue.main_concurrency"};
inline constexpr FlagKey kQueueResumeOnStart{"queue.resume_on_start"};
inline constexpr FlagKey kNotifyComplete{"notify.complete"};
inline constexpr FlagKey kNotifyFailed{"notify.failed"};
inline constexpr FlagKey kNotifyQueueDone{"notify.queue_done"};
inline constexpr FlagKey kNotifySound{"notify.sound"};
// BitTorrent, archives, security and commands
inline constexpr CountKey kTorrentPort{"torrent.port"};
inline constexpr FlagKey kTorrentDht{"torrent.dht"};
inline constexpr FlagKey kTorrentLsd{"torrent.lsd"};
inline constexpr NumberKey kTorrentUploadLimit{"torrent.upload_limit"};
inline constexpr CountKey kTorrentSeedRatioPct{"torrent.seed_ratio_pct"};
inline constexpr NumberKey kTorrentSeedMinutes{"torrent.seed_minutes"};
inline constexpr FlagKey kArchiveExtract{"archive.extract"};
inline constexpr FlagKey kArchiveDeleteAfter{"archive.delete_after"};
inline constexpr FlagKey kSecurityAvScan{"security.av_scan"};
inline constexpr TextKey kSecurityAvPath{"security.av_path"};
inline constexpr TextKey kSecurityAvArgs{"security.av_args"};
inline constexpr TextKey kAdvancedPostCommand{"advanced.post_command"};
// logs, maintenance and updates
inline constexpr TextKey kAdvancedLogLevel{"advanced.log_level"};
inline constexpr CountKey kAdvancedLogRetentionDays{"advanced.log_retention_days"};
inline constexpr FlagKey kAdvancedCrashReports{"advanced.crash_reports"};
inline constexpr NumberKey kAdvancedAutoCleanDays{"advanced.auto_clean_days"};
inline constexpr FlagKey kUpdateAutoCheck{"update.auto_check"};
inline constexpr TextKey kUpdateChannel{"update.channel"};
// media pages and helper tools
inline constexpr TextKey kMediaDefaultQuality{"media.default_quality"};
inline constexpr TextKey kMediaContainer{"media.container"};
inline constexpr TextKey kMediaAudioFormat{"media.audio_format"};
inline constexpr TextListKey kMediaSubtitleLangs{"media.subtitle_langs"};
inline constexpr FlagKey kMediaEmbedSubs{"media.embed_subs"};
inline constexpr FlagKey kMediaEmbedThumbnail{"media.embed_thumbnail"};
inline constexpr FlagKey kMediaEmbedMetadata{"media.embed_metadata"};
inline constexpr TextKey kMediaFilenameTemplate{"media.filename_template"};
inline constexpr CountKey kMediaMinDuration{"media.min_duration"};
inline constexpr FlagKey kMediaAutoUpdateYtdlp{"media.auto_update_ytdlp"};
inline constexpr TextKey kMediaYtdlpPath{"media.ytdlp_path"};
inline constexpr TextKey kMediaFfmpegPath{"media.ffmpeg_path"};
inline constexpr FlagKey kMediaUseBrowserCookies{"media.use_browser_cookies"};
inline constexpr NumberKey kMediaHelpersLastCheck{"media.helpers_last_check"};
// Where helper releases come from: an https address without a trailing "/".
inline constexpr TextKey kMediaHelpersHost{"media.helpers_host"};
// network, local API and grabber
inline constexpr TextKey kProxyMode{"proxy.mode"};
inline constexpr TextKey kProxyUrl{"proxy.url"};
inline constexpr TextKey kProxyUsername{"proxy.username"};
inline constexpr TextKey kProxyPacUrl{"proxy.pac_url"};
inline constexpr TextListKey kProxyBypass{"proxy.bypass"};
inline constexpr TextKey kNetDoh{"net.doh"};
inline constexpr TextKey kNetInterface{"net.interface"};
inline constexpr FlagKey kApiEnabled{"api.enabled"};
inline constexpr CountKey kApiPort{"api.port"};
inline constexpr TextKey kApiToken{"api.token"};
inline constexpr CountKey kGrabberDelayMs{"grabber.delay_ms"};
}  // namespace keys

// Every key, grouped as the documentation lists them.
std::span<const SettingSpec> setting_specs();
const SettingSpec* find_setting(std::string_view key);

// A fresh object of every key and its default, sorted by key; `download.dir` follows the user's
// Downloads folder at the time of the call.
proto::SettingsMap settings_defaults();
std::optional<json::Value> setting_default(std::string_view key);

// None when `value` is acceptable for `key`, else the message people see.
std::optional<std::string> validate_setting(std::string_view key, const json::Value& value);

// A setting's effective value as its key reads it. A value the table's checks refuse (left by an
// older version or an edit of the database, or null when the table could not be read) reads as
// the key's default.
bool read_as(FlagKey key, const json::Value& value);
std::uint64_t read_as(CountKey key, const json::Value& value);
std::optional<std::uint64_t> read_as(NumberKey key, const json::Value& value);
std::string read_as(TextKey key, const json::Value& value);
std::vector<std::string> read_as(TextListKey key, const json::Value& value);
json::Value read_as(JsonKey key, const json::Value& value);

// A JSON number without sign, fraction or exponent.
std::optional<std::uint64_t> unsigned_integer(const json::Value& value);

// Settings behind the shared HTTP client: every "proxy." key (known or not) and the keys so marked.
bool is_network_setting(std::string_view key);

// The effects of one key: its row's and, for a network setting, `kEffectNetwork`.
std::uint8_t setting_effects(std::string_view key);

// The union of the effects of the keys of `values` (an object).
std::uint8_t settings_effects(const proto::SettingsMap& values);

// The builtin queue's concurrency for a value of `queue.main_concurrency`. Any number is accepted
// and stored, but only an integer 1–32 reaches the queue; anything else gives 3, because 0 would
// stall the main queue for ever and -1 would read back as 4294967295.
std::int64_t main_queue_concurrency(const json::Value& value);

// "HH:MM" to the minute of the day, as the speed schedule is applied: split at the first ":", both
// parts unsigned decimals (a leading "+" allowed), no range check.
std::optional<std::uint32_t> parse_hhmm(const json::Value& value);

// The limit the schedule sets at `minute` of the day: the first entry covering it whose `limit`
// is an unsigned integer (a window with to < from runs across midnight; from = to covers nothing).
std::optional<std::uint64_t> scheduled_limit(const json::Value& schedule, std::uint32_t minute);

// The global limiter's rate from the chosen limit and the smart cap; 0 stands for no limit in
// both, so this is the smaller of the two limits that exist.
std::uint64_t effective_speed_limit(std::uint64_t chosen, std::uint64_t cap);

}  // namespace orvane::core
