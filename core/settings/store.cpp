#include "core/settings/store.hpp"

#include <algorithm>

#include "core/db/rows.hpp"
#include "core/db/transaction.hpp"
#include "core/secrets/url_secrets.hpp"
#include "core/settings/keys.hpp"

namespace orvane::core {
namespace {

constexpr std::string_view kSelectAll = "SELECT key, value FROM settings";
constexpr std::string_view kSelectOne = "SELECT key, value FROM settings WHERE key=?1";
constexpr std::string_view kUpsert = "INSERT INTO settings (key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2";
constexpr std::string_view kDeleteRow = "DELETE FROM settings WHERE key=?1";
constexpr std::string_view kMainQueue = "UPDATE queues SET concurrency=?1 WHERE builtin=1";

proto::Result<void> run_with(Statement& statement, std::span<const BoundValue> values) {
  statement.reset();
  if (auto r = statement.bind_all(values); !r) return r;
  return statement.run();
}

bool wants(const std::optional<std::vector<std::string>>& keys, std::string_view key) {
  return !keys || std::find(keys->begin(), keys->end(), key) != keys->end();
}

// The value `key` has before a write: its row, else its default (a locked key is never written).
json::Value previous_value(Database& db, const std::string& key) {
  if (auto statement = db.prepare(kSelectOne); statement && statement->bind_text(1, key)) {
    if (auto row = statement->step(); row && *row) {
      if (auto text = statement->column_text(1)) {
        if (auto value = json::parse(*text)) return std::move(*value);
      }
    }
  }
  return setting_default(key).value_or(json::Value(nullptr));
}

}  // namespace

proto::SettingsMap read_settings(Database& db, const PolicyLocks& locks) {
  auto out = settings_defaults();
  if (auto statement = db.prepare(kSelectAll)) {
    // Best effort: what cannot be read keeps its default.
    (void)for_each_row(*statement, [&](const Statement& row) {
      auto key = row.column_text(0);
      auto text = row.column_text(1);
      if (!key || !text) return;
      if (auto value = json::parse(*text)) out[*key] = std::move(*value);
    });
  }
  for (const auto& [key, value] : locks) {
    if (is_network_setting(key)) out[key] = value;
  }
  return out;
}

proto::Result<void> write_main_queue_concurrency(Database& db, const json::Value& value) {
  auto statement = db.prepare(kMainQueue);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const BoundValue bound[] = {main_queue_concurrency(value)};
  return run_with(*statement, bound);
}

SettingsStore::SettingsStore(Database& db, std::mutex& db_mutex, const PolicyLocks& locks,
                             platform::CredentialStore& credentials)
    : db_(db), db_mutex_(db_mutex), locks_(locks), credentials_(credentials) {}

std::shared_ptr<const SettingsStore::StoredRows> SettingsStore::stored_rows() const {
  {
    std::lock_guard lock(rows_mutex_);
    if (rows_) return rows_;
  }
  std::lock_guard db_lock(db_mutex_);
  {
    std::lock_guard lock(rows_mutex_);
    if (rows_) return rows_;  // read by another caller meanwhile
  }
  auto rows = std::make_shared<StoredRows>();
  rows->values = json::Value::object();
  auto statement = db_.prepare(kSelectAll);
  if (!statement) {
    rows->table_error = std::move(statement.error());
    return rows;  // a table that could not be read is tried again next time
  }
  auto read = for_each_row(*statement, [&](const Statement& row) -> proto::Result<void> {
    auto key = row.column_text(0);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!find_setting(*key)) return {};
    auto text = row.column_text(1);
    if (!text) {
      // Only the reads that want this key fail, as they would reading its row alone.
      rows->unreadable.insert_or_assign(*key, std::move(text.error()));
      return {};
    }
    if (auto value = json::parse(*text)) rows->values[*key] = std::move(*value);
    return {};
  });
  if (!read) {
    rows->table_error = std::move(read.error());
    return rows;
  }
  std::lock_guard lock(rows_mutex_);
  rows_ = rows;
  return rows;
}

proto::Result<proto::SettingsMap> SettingsStore::settings(const std::optional<std::vector<std::string>>& keys) const {
  // Only the wanted defaults: the whole table (and the download folder's lookup) per single read
  // was most of the cost of adding a download.
  proto::SettingsMap map = json::Value::object();
  if (keys) {
    for (const auto& key : *keys) {
      if (auto value = setting_default(key)) map[key] = std::move(*value);
    }
  } else {
    map = settings_defaults();
  }
  {
    // The rows are read once and kept: only `set_settings` writes them, and it drops the copy.
    const auto kept = stored_rows();
    const auto& rows = *kept;
    if (rows.table_error) return std::unexpected(*rows.table_error);
    if (keys) {
      for (const auto& key : *keys) {
        if (auto bad = rows.unreadable.find(key); bad != rows.unreadable.end()) return std::unexpected(bad->second);
        if (auto it = rows.values.find(key); it != rows.values.end()) map[key] = *it;
      }
    } else {
      if (!rows.unreadable.empty()) return std::unexpected(rows.unreadable.begin()->second);
      for (const auto& [key, value] : rows.values.items()) map[key] = value;
    }
  }
  if (wants(keys, core::keys::kApiToken.name)) {
    if (auto token = stored_token()) map[std::string(core::keys::kApiToken.name)] = std::move(*token);
  }
  for (const auto& [key, value] : locks_) map[key] = value;
  if (!keys) return map;
  json::Value picked = json::Value::object();
  for (const auto& key : *keys) {
    // A key listed twice is taken once: a second move would leave null behind.
    if (picked.contains(key)) continue;
    if (auto it = map.find(key); it != map.end()) picked[key] = std::move(*it);
  }
  return picked;
}

json::Value SettingsStore::setting(std::string_view key) const {
  if (!find_setting(key)) return json::Value(nullptr);
  const std::string name(key);
  auto map = settings(std::vector<std::string>{name});
  if (!map) return json::Value(nullptr);
  auto it = map->find(name);
  return it == map->end() ? json::Value(nullptr) : std::move(*it);
}

proto::SettingsMap SettingsStore::values_of(std::uint8_t effects) const {
  std::vector<std::string> names;
  for (const auto& entry : setting_specs()) {
    if ((entry.effects & effects) && !entry.secret) names.emplace_back(entry.key);
  }
  if (auto values = settings(names)) return std::move(*values);
  json::Value defaults = json::Value::object();
  for (const auto& name : names) defaults[name] = setting_default(name).value_or(json::Value(nullptr));
  return defaults;
}

proto::SettingsMap SettingsStore::network_settings() const {
  std::lock_guard lock(db_mutex_);
  return read_settings(db_, locks_);
}

proto::Result<proto::SettingsMap> SettingsStore::set_settings(const proto::SettingsMap& values) {
  if (!values.is_object()) return std::unexpected(proto::EngineError::invalid("settings must be an object"));
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (locks_.contains(it.key())) return std::unexpected(proto::EngineError::policy_locked(it.key()));
  }
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (auto error = validate_setting(it.key(), it.value())) {
      return std::unexpected(proto::EngineError::invalid(std::move(*error)));
    }
  }

  std::lock_guard lock(db_mutex_);
  {
    std::lock_guard rows_lock(rows_mutex_);
    rows_.reset();  // read again after this write, whether it is committed or not
  }
  auto tx = Transaction::begin(db_);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto upsert = db_.prepare(kUpsert);
  if (!upsert) return std::unexpected(std::move(upsert.error()));
  const json::Value* token = nullptr;
  // A password in the proxy's address goes to the credential store; row and answer show "***".
  proto::SettingsMap stored = values;
  std::optional<HiddenPassword> proxy;
  if (auto it = values.find(keys::kProxyUrl.name); it != values.end() && it->is_string()) {
    proxy = hide_password(it->get<std::string>());
    stored[std::string(keys::kProxyUrl.name)] = proxy->shown;
  }
  std::uint8_t changed = kEffectNone;
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    const std::string& key = it.key();
    const auto effects = setting_effects(key);
    if (effects && previous_value(db_, key) != values.at(key)) changed |= effects;
    if (key == keys::kApiToken.name) {
      // The token moves to the credential store; an older row must not outlive it.
      token = &it.value();
      auto remove = db_.prepare(kDeleteRow);
      if (!remove) return std::unexpected(std::move(remove.error()));
      const BoundValue bound[] = {key};
      if (auto r = run_with(*remove, bound); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    const BoundValue bound[] = {key, json::dump(it.value())};
    if (auto r = run_with(*upsert, bound); !r) return std::unexpected(std::move(r.error()));
    if (key == keys::kQueueMainConcurrency.name) {
      if (auto r = write_main_queue_concurrency(db_, it.value()); !r) return std::unexpected(std::move(r.error()));
    }
  }

  // The credential write goes last, so that its failure can still roll the rows back.
  std::optional<std::string> previous;
  if (token) {
    const auto ref = kApiTokenSecretRef;
    if (auto old = credentials_.get(ref)) previous = std::move(*old);
    const auto& text = token->get_ref<const std::string&>();
    auto written = text.empty() ? credentials_.remove(ref) : credentials_.set(ref, text);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  if (proxy) keep_proxy_url_password(std::move(proxy->password));
  if (auto r = tx->commit(); !r) {
    tx->rollback();
    if (token) {
      // Best effort: the rows were not stored, so the token should not have changed either.
      (void)(previous ? credentials_.set(kApiTokenSecretRef, *previous) : credentials_.remove(kApiTokenSecretRef));
    }
    return std::unexpected(std::move(r.error()));
  }
  // Added once committed, so that whoever takes them reads the new values.
  changed_effects_.fetch_or(changed);
  return stored;
}

proto::Result<proto::SettingsMap> SettingsStore::set_global_speed_limit(std::uint64_t bytes_per_sec) {
  json::Value values = json::Value::object();
  values[std::string(keys::kSpeedGlobalLimit.name)] = bytes_per_sec;
  return set_settings(values);
}

std::vector<std::string> SettingsStore::locked_settings() const { return locked_keys(locks_); }

proto::Result<void> SettingsStore::apply_locked_main_concurrency() {
  const auto it = locks_.find(keys::kQueueMainConcurrency.name);
  if (it == locks_.end()) return {};
  std::lock_guard lock(db_mutex_);
  return write_main_queue_concurrency(db_, it->second);
}

void SettingsStore::keep_proxy_url_password(std::optional<std::string> password) {
  std::lock_guard lock(proxy_password_mutex_);
  proxy_password_in_memory_.reset();
  if (!password) {
    (void)credentials_.remove(kProxyUrlSecretRef);  // an address without one needs none kept
    return;
  }
  // Without a store that takes it, the password lives in memory only: never in the table.
  if (!credentials_.set(kProxyUrlSecretRef, *password)) proxy_password_in_memory_ = std::move(password);
}

std::optional<std::string> SettingsStore::proxy_url_password() const {
  {
    std::lock_guard lock(proxy_password_mutex_);
    if (proxy_password_in_memory_) return proxy_password_in_memory_;
  }
  auto stored = credentials_.get(kProxyUrlSecretRef);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

std::optional<std::string> SettingsStore::stored_token() const {
  auto token = credentials_.get(kApiTokenSecretRef);
  if (!token || !*token) return std::nullopt;
  return std::move(**token);
}

}  // namespace orvane::core
