// The passwords of a download's addresses: hidden in the row, kept with the other request secrets,
// and put back only for the transfer.

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/json/json.hpp"
#include "async/spawn.hpp"
#include "core/manager/parts.hpp"
#include "core/secrets/url_secrets.hpp"

namespace orvane::core {

TransferAddresses ManagerCore::transfer_addresses(const std::string& id) {
  // The columns as stored: the record shown to clients hides passwords of older rows too.
  return transfer_addresses(id, with_database([&](Database& db) { return stored_addresses(db, id); }));
}

TransferAddresses ManagerCore::transfer_addresses(const std::string& id, StoredAddresses stored) {
  const auto& [url, mirrors_json] = stored;
  TransferAddresses addresses;
  addresses.url = url.value_or("");
  if (mirrors_json) addresses.mirrors = string_list_from_json(*mirrors_json).value_or(std::vector<std::string>{});
  if (!stores_hidden_password(url, mirrors_json)) return addresses;
  const auto secrets = secrets_.get(id, true);
  addresses.url = revealed_address(addresses.url, secrets.url_password);
  for (auto& mirror : addresses.mirrors) {
    const auto it = secrets.mirror_passwords.find(mirror);
    mirror = revealed_address(mirror, it == secrets.mirror_passwords.end() ? std::nullopt
                                                                            : std::optional<std::string>(it->second));
  }
  return addresses;
}

void ManagerCore::keep_url_password(const std::string& id, std::optional<std::string> password) {
  auto secrets = secrets_.get(id, secrets_marked(id));
  if (secrets.url_password == password) return;
  secrets.url_password = std::move(password);
  secrets_.put(id, secrets);
  // Counted from here, so a stop waits for the store's answer.
  auto counted = std::make_shared<CountedWork>(background_);
  auto task = [](std::shared_ptr<ManagerCore> m, std::string id, DownloadSecrets secrets,
                 std::shared_ptr<CountedWork>) -> boost::asio::awaitable<void> {
    co_await m->store_secrets(std::move(id), std::move(secrets));
  };
  spawn_detached(executor_, task(shared_from_this(), id, std::move(secrets), std::move(counted)), "secret store");
}

boost::asio::awaitable<void> ManagerCore::store_secrets(std::string id, DownloadSecrets secrets) {
  // Named: g++ 12 mishandles a co_await inside the condition here.
  const bool kept = co_await secrets_.store(std::move(id), std::move(secrets));
  if (!kept) retry_secrets();
  co_return;
}

namespace {

// A keyring still starting or locked takes the sets a moment later; a machine without one never
// does, so the waits grow to a minute.
constexpr auto kFirstSecretRetry = std::chrono::seconds(2);
constexpr auto kLongestSecretRetry = std::chrono::seconds(60);

}  // namespace

void ManagerCore::retry_secrets() {
  if (retrying_secrets_.exchange(true)) return;
  auto task = [](std::shared_ptr<ManagerCore> m) -> boost::asio::awaitable<void> {
    auto wait = std::chrono::duration_cast<Timers::Clock::duration>(kFirstSecretRetry);
    while (m->secrets_.has_unsaved()) {
      const bool waited = co_await m->timers().sleep_until(m->timers().now() + wait, m->stopping_);
      if (!waited) break;
      const bool all_written = co_await m->secrets_.flush();
      if (all_written) break;
      wait = std::min<Timers::Clock::duration>(2 * wait, kLongestSecretRetry);
    }
    m->retrying_secrets_.store(false);
    // A set refused between the last look and the flag's reset would wait for nobody.
    if (m->secrets_.has_unsaved() && !m->stopping_.is_cancelled()) m->retry_secrets();
    co_return;
  };
  spawn_task(task(shared_from_this()), "secret store retry");
}

}  // namespace orvane::core
