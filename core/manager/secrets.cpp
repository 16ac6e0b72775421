// The passwords of a download's addresses: hidden in the row, kept with the other request secrets,
// and put back only for the transfer.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/json/json.hpp"
#include "core/log/log.hpp"
#include "core/log/targets.hpp"
#include "core/manager/manager.hpp"
#include "core/secrets/url_secrets.hpp"

namespace orvane::core {
namespace {

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

std::optional<std::string> secret_text(const json::Value& blob, std::string_view name) {
  auto it = blob.find(name);
  if (it == blob.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::map<std::string, std::string> secret_texts(const json::Value& blob, std::string_view name) {
  std::map<std::string, std::string> out;
  auto it = blob.find(name);
  if (it == blob.end() || !it->is_object()) return out;
  for (const auto& [key, value] : it->items()) {
    if (value.is_string()) out.insert_or_assign(key, value.get<std::string>());
  }
  return out;
}

}  // namespace

json::Value secrets_blob(const DownloadSecrets& secrets) {
  json::Value blob{{"headers", secrets.headers}, {"proxy_password", text_or_null(secrets.proxy_password)}};
  if (secrets.url_password) blob["url_password"] = *secrets.url_password;
  if (!secrets.mirror_passwords.empty()) blob["mirror_passwords"] = secrets.mirror_passwords;
  return blob;
}

DownloadSecrets secrets_from_blob(const json::Value& blob) {
  DownloadSecrets found;
  if (!blob.is_object()) return found;
  found.headers = secret_texts(blob, "headers");
  found.proxy_password = secret_text(blob, "proxy_password");
  found.url_password = secret_text(blob, "url_password");
  found.mirror_passwords = secret_texts(blob, "mirror_passwords");
  return found;
}

std::string hide_mirror_password(std::string_view mirror, DownloadSecrets& secrets) {
  auto hidden = hide_password(mirror);
  if (hidden.password) secrets.mirror_passwords.insert_or_assign(hidden.shown, std::move(*hidden.password));
  return std::move(hidden.shown);
}

bool stores_hidden_password(const std::optional<std::string>& url, const std::optional<std::string>& mirrors_json) {
  if (url && has_hidden_password(*url)) return true;
  if (!mirrors_json) return false;
  const auto mirrors = string_list_from_json(*mirrors_json).value_or(std::vector<std::string>{});
  return std::any_of(mirrors.begin(), mirrors.end(), [](const std::string& m) { return has_hidden_password(m); });
}

TransferAddresses Manager::transfer_addresses(const std::string& id) {
  // The columns as stored: the record shown to clients hides passwords of older rows too.
  const auto [url, mirrors_json] = with_database([&](Database& db) { return stored_addresses(db, id); });
  TransferAddresses addresses;
  addresses.url = url.value_or("");
  if (mirrors_json) addresses.mirrors = string_list_from_json(*mirrors_json).value_or(std::vector<std::string>{});
  if (!stores_hidden_password(url, mirrors_json)) return addresses;
  const auto secrets = secrets_of(id, true);
  addresses.url = revealed_address(addresses.url, secrets.url_password);
  for (auto& mirror : addresses.mirrors) {
    const auto it = secrets.mirror_passwords.find(mirror);
    mirror = revealed_address(mirror, it == secrets.mirror_passwords.end() ? std::nullopt
                                                                            : std::optional<std::string>(it->second));
  }
  return addresses;
}

boost::asio::awaitable<bool> Manager::store_secrets(std::string id, DownloadSecrets secrets) {
  auto job = [&store = *credentials_, key = secret_key(id), text = json::dump(secrets_blob(secrets)),
              remove = secrets.empty()] { return remove ? store.remove(key) : store.set(key, text); };
  auto kept = co_await blocking_.run(std::move(job));
  if (kept) co_return true;
  log::warn(log_target::kManager, "the credential store refused the download's secrets; they are kept in memory only",
            {{"id", id}, {"error", kept.error().display()}});
  co_return false;
}

void Manager::keep_url_password(const std::string& id, std::optional<std::string> password) {
  auto secrets = secrets_of(id, secrets_marked(id));
  if (secrets.url_password == password) return;
  secrets.url_password = std::move(password);
  {
    std::lock_guard lock(secrets_mutex_);
    secrets_.insert_or_assign(id, secrets);
  }
  // Counted from here, so a stop waits for the store's answer.
  auto counted = std::make_shared<CountedWork>(background_);
  auto task = [](std::shared_ptr<Manager> m, std::string id, DownloadSecrets secrets,
                 std::shared_ptr<CountedWork>) -> boost::asio::awaitable<void> {
    (void)co_await m->store_secrets(std::move(id), std::move(secrets));
  };
  boost::asio::co_spawn(executor_, task(shared_from_this(), id, std::move(secrets), std::move(counted)),
                        boost::asio::detached);
}

}  // namespace orvane::core
