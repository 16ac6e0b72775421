#pragma once
// The system's credential store: secrets (the API token, site and proxy passwords) by a reference
// name. Every call may block on D-Bus; run them in the blocking pool.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proto/error.hpp"

namespace orvane::platform {

// Every failed write is `EngineError::remote(RemoteFailure::KeychainFailed)`.

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // None when nothing is stored under `key`.
  virtual proto::Result<std::optional<std::string>> get(std::string_view key) = 0;
  virtual proto::Result<void> set(std::string_view key, std::string_view secret) = 0;
  // Removing a key that holds nothing succeeds.
  virtual proto::Result<void> remove(std::string_view key) = 0;
};

// Keeps secrets in this process only; for tests, and `fail_writes` plays a store that refuses them.
class MemoryCredentialStore final : public CredentialStore {
 public:
  proto::Result<std::optional<std::string>> get(std::string_view key) override;
  proto::Result<void> set(std::string_view key, std::string_view secret) override;
  proto::Result<void> remove(std::string_view key) override;

  void fail_writes(bool fail);
  // How many times `get` ran: callers must not ask the store on every settings read.
  std::size_t get_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> secrets_;
  bool fail_writes_ = false;
  std::size_t gets_ = 0;
};

// The Secret Service (libsecret): schema "ORVANE", one string attribute "secret_ref" holding the
// key, items in the default collection. Without a reachable service, or with the collection
// locked, reads find nothing and writes fail; nothing ever falls back to a file.
class SecretServiceStore final : public CredentialStore {
 public:
  proto::Result<std::optional<std::string>> get(std::string_view key) override;
  proto::Result<void> set(std::string_view key, std::string_view secret) override;
  proto::Result<void> remove(std::string_view key) override;
};

}  // namespace orvane::platform
