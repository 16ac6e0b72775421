/*
 * Keeps secrets under string keys in two ways: in a map in memory, or in the desktop's Secret
 * Service through libsecret. Both report a missing secret as an empty success, and a failed write
 * or removal as the one keychain error. The memory store guards its state with its own mutex; the
 * other holds the shared GLib lane for the whole of each call, which blocks until the service has
 * answered.
 */
#include "platform/credentials/credentials.hpp"

#include <libsecret/secret.h>

#include "platform/glib_lane.hpp"

namespace orvane::platform {
namespace {

// Built once, on first use. The zeroed entries after the first attribute end the list for
// libsecret, so `secret_ref` is the only attribute to search by.
const SecretSchema& orvane_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "ORVANE";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "secret_ref";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return schema;
}

proto::EngineError keychain_failed() { return proto::EngineError::remote(proto::RemoteFailure::KeychainFailed); }

// Starts null, as GLib requires of an error it is to fill in, and frees the error on whichever
// return is taken.
struct ErrorHolder {
  GError* error = nullptr;
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

}  // namespace

proto::Result<std::optional<std::string>> MemoryCredentialStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Counts misses as well as hits.
  ++gets_;
  if (auto it = secrets_.find(key); it != secrets_.end()) return it->second;
  return std::nullopt;
}

proto::Result<void> MemoryCredentialStore::set(std::string_view key, std::string_view secret) {
  std::lock_guard lock(mutex_);
  // Refused before the map is touched, so a secret already under the key stays as it was.
  if (fail_writes_) return std::unexpected(keychain_failed());
  secrets_.insert_or_assign(std::string(key), std::string(secret));
  return {};
}

proto::Result<void> MemoryCredentialStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return std::unexpected(keychain_failed());
  if (auto it = secrets_.find(key); it != secrets_.end()) secrets_.erase(it);
  return {};
}

void MemoryCredentialStore::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

std::size_t MemoryCredentialStore::get_count() const {
  std::lock_guard lock(mutex_);
  return gets_;
}

proto::Result<std::optional<std::string>> SecretServiceStore::get(std::string_view key) {
  std::lock_guard lane(glib_lane());
  // A view need not end in a null byte, which the C call relies on.
  const std::string ref(key);
  ErrorHolder e;
  gchar* secret = secret_password_lookup_sync(&orvane_schema(), nullptr, &e.error, "secret_ref", ref.c_str(), nullptr);
  // No service, a locked collection or a refused unlock prompt: the store holds nothing we can use.
  if (e.error || !secret) {
    if (secret) secret_password_free(secret);
    return std::nullopt;
  }
  // Copied first, because the buffer belongs to libsecret and is gone after the free.
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

proto::Result<void> SecretServiceStore::set(std::string_view key, std::string_view secret) {
  std::lock_guard lane(glib_lane());
  const std::string ref(key);
  const std::string value(secret);
  const std::string label = "ORVANE: " + ref;
  ErrorHolder e;
  // An item already stored under the same `secret_ref` is updated, not doubled.
  const gboolean ok = secret_password_store_sync(&orvane_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), nullptr, &e.error, "secret_ref", ref.c_str(), nullptr);
  if (!ok || e.error) return std::unexpected(keychain_failed());
  return {};
}

proto::Result<void> SecretServiceStore::remove(std::string_view key) {
  std::lock_guard lane(glib_lane());
  const std::string ref(key);
  ErrorHolder e;
  // FALSE without an error only means nothing matched.
  secret_password_clear_sync(&orvane_schema(), nullptr, &e.error, "secret_ref", ref.c_str(), nullptr);
  if (e.error) return std::unexpected(keychain_failed());
  return {};
}

}  // namespace orvane::platform
