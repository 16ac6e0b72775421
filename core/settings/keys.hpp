#pragma once
// The one table of settings: every key with its JSON kind, default, check and the parts of the
// running engine that must follow a change. Checks, "settings.get" and the policy read only this.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
};

// What a change of the key asks of the running engine (bits).
enum SettingEffect : std::uint8_t {
  kEffectNone = 0,
  kEffectSpeedLimit = 1,  // recompute the global speed limit
  kEffectLog = 2,         // log level or crash reports
  kEffectTorrent = 4,     // BitTorrent session settings
  kEffectNetwork = 8,     // rebuild the shared HTTP client
  kEffectMainQueue = 16,  // write the builtin queue's concurrency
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

inline constexpr std::string_view kApiTokenKey = "api.token";
inline constexpr std::string_view kMainConcurrencyKey = "queue.main_concurrency";
inline constexpr std::string_view kGlobalLimitKey = "speed.global_limit";

// All 100 keys, grouped as the documentation lists them.
std::span<const SettingSpec> setting_specs();
const SettingSpec* find_setting(std::string_view key);

// A fresh object of every key and its default, sorted by key; `download.dir` follows the user's
// Downloads folder at the time of the call.
proto::SettingsMap settings_defaults();
std::optional<json::Value> setting_default(std::string_view key);

// None when `value` is acceptable for `key`, else the message people see.
std::optional<std::string> validate_setting(std::string_view key, const json::Value& value);

// A JSON number without sign, fraction or exponent.
std::optional<std::uint64_t> unsigned_integer(const json::Value& value);

// Settings behind the shared HTTP client: every "proxy." key (known or not) and the keys so marked.
bool is_network_setting(std::string_view key);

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
