// The passwords of a download's addresses: hidden in the row, kept with the other request secrets,
// and put back only for the transfer.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/json/json.hpp"
#include "core/manager/manager.hpp"
#include "core/secrets/url_secrets.hpp"

namespace orvane::core {

TransferAddresses Manager::transfer_addresses(const std::string& id) {
  // The columns as stored: the record shown to clients hides passwords of older rows too.
  return transfer_addresses(id, with_database([&](Database& db) { return stored_addresses(db, id); }));
}

TransferAddresses Manager::transfer_addresses(const std::string& id, StoredAddresses stored) {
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

void Manager::keep_url_password(const std::string& id, std::optional<std::string> password) {
  auto secrets = secrets_.get(id, secrets_marked(id));
  if (secrets.url_password == password) return;
  secrets.url_password = std::move(password);
  secrets_.put(id, secrets);
  // Counted from here, so a stop waits for the store's answer.
  auto counted = std::make_shared<CountedWork>(background_);
  auto task = [](std::shared_ptr<Manager> m, std::string id, DownloadSecrets secrets,
                 std::shared_ptr<CountedWork>) -> boost::asio::awaitable<void> {
    (void)co_await m->secrets().store(std::move(id), std::move(secrets));
  };
  boost::asio::co_spawn(executor_, task(shared_from_this(), id, std::move(secrets), std::move(counted)),
                        boost::asio::detached);
}

}  // namespace orvane::core
