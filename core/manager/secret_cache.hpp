#pragma once
// The request secrets of downloads: kept in the credential store and, once read or written, in
// memory, never in the database.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.hpp"
#include "async/blocking.hpp"
#include "async/semaphore.hpp"
#include "platform/credentials/credentials.hpp"
#include "proto/error.hpp"

namespace orvane::core {

// Request secrets of one download (Cookie, Authorization and Proxy-Authorization headers, the
// password of its own proxy, the passwords written in its address and mirrors).
struct DownloadSecrets {
  std::map<std::string, std::string> headers;
  std::optional<std::string> proxy_password;
  std::optional<std::string> url_password;
  std::map<std::string, std::string> mirror_passwords;  // by the mirror as stored ("user:***@")
  bool empty() const { return headers.empty() && !proxy_password && !url_password && mirror_passwords.empty(); }
};

// The secrets as the credential store keeps them, and back.
json::Value secrets_blob(const DownloadSecrets& secrets);
DownloadSecrets secrets_from_blob(const json::Value& blob);

// The mirror as it is stored, its password (if any) moved into `secrets`.
std::string hide_mirror_password(std::string_view mirror, DownloadSecrets& secrets);

// Whether stored address columns (the address, the mirrors' JSON list) mark a hidden password.
bool stores_hidden_password(const std::optional<std::string>& url, const std::optional<std::string>& mirrors_json);

// The credential store's key of a download's request secrets.
std::string secret_key(const std::string& id);

class SecretCache {
 public:
  // Both outlive the cache; the store's writes and removals run in `pool`.
  SecretCache(platform::CredentialStore& store, BlockingPool& pool) : store_(store), pool_(pool) {}

  // The download's secrets from memory, else from the credential store when `expected` (its row
  // marks some): read once and kept. None found is an empty set.
  DownloadSecrets get(const std::string& id, bool expected);
  // Whether memory holds a set that is not empty.
  bool holds(const std::string& id) const;
  // Keeps the set in memory; `store` writes it.
  void put(const std::string& id, DownloadSecrets secrets);
  void forget(const std::string& id);

  // Writes the set to the credential store (an empty one removes it); false when refused: the set
  // then lives in memory and is written again by the next `flush`. A write that succeeds flushes
  // the others, as the store answers again.
  boost::asio::awaitable<bool> store(std::string id, DownloadSecrets secrets);
  // Whether a set the store refused waits to be written.
  bool has_unsaved() const;
  // Writes again every set the store refused; true when none is left waiting.
  boost::asio::awaitable<bool> flush();
  // Deletes the stored set of a download that is gone.
  boost::asio::awaitable<proto::Result<void>> remove_stored(std::string id);

 private:
  platform::CredentialStore& store_;
  BlockingPool& pool_;
  // One write of the set; only the answer to the newest write of a download counts.
  boost::asio::awaitable<bool> write(const std::string& id, const DownloadSecrets& secrets);

  mutable std::mutex mutex_;
  std::map<std::string, DownloadSecrets> secrets_;
  std::map<std::string, DownloadSecrets> unsaved_;   // refused by the store, by download
  std::map<std::string, std::uint64_t> in_flight_;   // the number of the newest write, by download
  std::uint64_t writes_ = 0;
  AsyncSemaphore flushes_{1};  // one flush at a time; a second waits and then writes what is left
};

}  // namespace orvane::core
