#pragma once
// Reading and writing settings: defaults ← stored rows ← the credential store (for `api.token`,
// only when it is asked for) ← policy locks. Writes are checked in full and stored in one
// transaction; the caller then announces them and applies their effects.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "core/db/database.hpp"
#include "core/settings/policy.hpp"
#include "core/settings/reader.hpp"
#include "platform/credentials/credentials.hpp"
#include "proto/error.hpp"
#include "proto/records.hpp"

namespace orvane::core {

// The credential-store entry that holds `api.token`.
inline constexpr std::string_view kApiTokenSecretRef = "settings/api.token";
// The entry that holds a password written into `proxy.url`; the stored address shows "***".
inline constexpr std::string_view kProxyUrlSecretRef = "settings/proxy.url";

// The settings behind the shared HTTP client: defaults, every stored row with valid JSON (unknown
// keys too) and only the locked network settings. Never fails. The caller holds the database.
proto::SettingsMap read_settings(Database& db, const PolicyLocks& locks);

// Writes the builtin queue's concurrency for `value` (see `main_queue_concurrency`).
proto::Result<void> write_main_queue_concurrency(Database& db, const json::Value& value);

class SettingsStore : public SettingReader {
 public:
  // `db_mutex` guards `db` and is taken for the statements of each call. `locks` are fixed for the
  // store's life. Calls that touch `api.token` block on the credential store: run those in the
  // blocking pool.
  SettingsStore(Database& db, std::mutex& db_mutex, const PolicyLocks& locks, platform::CredentialStore& credentials);

  // The effective settings; with `keys`, only those of them that are settings. `EngineError::Db`
  // when a row cannot be read. The credential store is asked only when `api.token` is wanted.
  proto::Result<proto::SettingsMap> settings(const std::optional<std::vector<std::string>>& keys = std::nullopt) const;

  // One effective value; null for an unknown key or when the table cannot be read. The engine
  // reads through `get` and the keys instead.
  json::Value setting(std::string_view key) const override;

  // The effective values of the settings that have one of `effects` (`SettingEffect` bits), for
  // the part of the engine that follows them; their defaults when the table cannot be read.
  proto::SettingsMap values_of(std::uint8_t effects) const;

  // `read_settings` under the database mutex.
  proto::SettingsMap network_settings() const;

  // Refuses the first locked key (`PolicyLocked`), then the first bad value (`Invalid` with the
  // check's message), both before anything is stored; then stores every entry in one
  // transaction (`api.token` in the credential store, its old row removed; the builtin queue follows
  // `queue.main_concurrency`). Gives the entries stored: the caller emits one "settings.changed"
  // with them and applies their effects (`take_changed_effects`).
  proto::Result<proto::SettingsMap> set_settings(const proto::SettingsMap& values);

  // The effects (`SettingEffect` bits) of the settings that the stores since the last call changed
  // (a value stored again as it was changes nothing); the caller applies each once.
  std::uint8_t take_changed_effects() { return changed_effects_.exchange(kEffectNone); }

  // `set_settings` of the one entry `speed.global_limit`.
  proto::Result<proto::SettingsMap> set_global_speed_limit(std::uint64_t bytes_per_sec);

  // The password written into `proxy.url`: the credential store's, or where the store refused it,
  // the one kept in memory since. None when the address has none.
  std::optional<std::string> proxy_url_password() const;

  // The locked keys, sorted.
  std::vector<std::string> locked_settings() const;

  // Start-up: a locked `queue.main_concurrency` goes to the builtin queue whatever the table holds.
  proto::Result<void> apply_locked_main_concurrency();

 private:
  std::optional<std::string> stored_token() const;
  // The stored rows of known settings, read once and kept until a write. Reading the copy takes only
  // `rows_mutex_`, so the many reads of a setting don't queue on the database; reading the table and
  // dropping the copy happen under the database mutex.
  struct StoredRows {
    json::Value values;  // the rows that parse
    std::map<std::string, proto::EngineError, std::less<>> unreadable;
    std::optional<proto::EngineError> table_error;
  };
  std::shared_ptr<const StoredRows> stored_rows() const;
  void keep_proxy_url_password(std::optional<std::string> password);

  Database& db_;
  std::mutex& db_mutex_;
  const PolicyLocks& locks_;
  platform::CredentialStore& credentials_;
  std::atomic<std::uint8_t> changed_effects_{kEffectNone};
  mutable std::mutex rows_mutex_;
  mutable std::shared_ptr<const StoredRows> rows_;  // guarded by `rows_mutex_`
  mutable std::mutex proxy_password_mutex_;
  std::optional<std::string> proxy_password_in_memory_;  // only where the store refused it
};

}  // namespace orvane::core
