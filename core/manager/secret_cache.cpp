/*
 * Turns a download's secrets into JSON text for the credential store and back, and keeps the sets
 * in memory. Reads look in memory first and then in the store; writes run in the blocking pool and
 * are numbered, so that only the newest write of a download decides whether its set still waits.
 * Refused sets wait until a flush, or a later store that succeeds, writes them again. One mutex
 * guards the maps and the counter, and it is released before the store is called or a coroutine
 * suspends.
 */
#include "core/manager/secret_cache.hpp"

#include <algorithm>
#include <vector>

#include "core/db/downloads.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/secrets/url_secrets.hpp"

namespace orvane::core {
namespace {

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// A missing member, a null and a value of another type all read as no secret.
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
    // A member that is not a string is skipped; the rest are still read.
    if (value.is_string()) out.insert_or_assign(key, value.get<std::string>());
  }
  return out;
}

}  // namespace

json::Value secrets_blob(const DownloadSecrets& secrets) {
  // These two members are written even when empty or null, the other two only when there is
  // something to keep. The reader treats null and absent alike.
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
  // The key is the hidden form, the same text the row stores, so transfer_addresses finds the
  // password by the stored mirror. When two mirrors have the same hidden form, the later password
  // replaces the earlier.
  if (hidden.password) secrets.mirror_passwords.insert_or_assign(hidden.shown, std::move(*hidden.password));
  return std::move(hidden.shown);
}

bool stores_hidden_password(const std::optional<std::string>& url, const std::optional<std::string>& mirrors_json) {
  if (url && has_hidden_password(*url)) return true;
  if (!mirrors_json) return false;
  // A list that cannot be parsed counts as empty and so marks nothing.
  const auto mirrors = string_list_from_json(*mirrors_json).value_or(std::vector<std::string>{});
  return std::any_of(mirrors.begin(), mirrors.end(), [](const std::string& m) { return has_hidden_password(m); });
}

std::string secret_key(const std::string& id) { return "download-" + id; }

DownloadSecrets SecretCache::get(const std::string& id, bool expected) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = secrets_.find(id); it != secrets_.end()) return it->second;
  }
  // This miss is not remembered, so a later call with `expected` set still asks the store.
  if (!expected) return {};
  // Only rows that carry a secret marker get here, once per engine run.
  DownloadSecrets found;
  auto text = store_.get(secret_key(id));
  if (text && *text) {
    if (auto blob = json::parse(**text)) found = secrets_from_blob(*blob);
  }
  std::lock_guard lock(mutex_);
  secrets_.insert_or_assign(id, found);
  return found;
}

bool SecretCache::holds(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(id);
  return it != secrets_.end() && !it->second.empty();
}

void SecretCache::put(const std::string& id, DownloadSecrets secrets) {
  std::lock_guard lock(mutex_);
  secrets_.insert_or_assign(id, std::move(secrets));
}

void SecretCache::forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  secrets_.erase(id);
  // A write still under way answers to nobody now.
  unsaved_.erase(id);
  // Without this entry the number check at the end of `write` fails, so a late refusal cannot put
  // the set back into `unsaved_`.
  in_flight_.erase(id);
}

boost::asio::awaitable<bool> SecretCache::write(const std::string& id, const DownloadSecrets& secrets) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    // One counter serves all downloads. If writes 7 and 8 of one download overlap, 7 finds either
    // 8 or no entry when it returns, and changes nothing.
    number = ++writes_;
    in_flight_.insert_or_assign(id, number);
  }
  // Key and text are made here and owned by the job, which runs in the pool. An empty set becomes
  // a removal, so no empty blob is stored.
  auto job = [&store = store_, key = secret_key(id), text = json::dump(secrets_blob(secrets)),
              remove = secrets.empty()] { return remove ? store.remove(key) : store.set(key, text); };
  auto kept = co_await pool_.run(std::move(job));
  if (!kept) {
    log::warn(log_target::kManager, "the credential store refused the download's secrets; they are kept in memory until it takes them",
              {{"id", id}, {"error", kept.error().display()}});
  }
  std::lock_guard lock(mutex_);
  // A newer write of this download (or its removal) decides what waits.
  if (auto it = in_flight_.find(id); it != in_flight_.end() && it->second == number) {
    in_flight_.erase(it);
    if (kept) {
      unsaved_.erase(id);
    } else {
      unsaved_.insert_or_assign(id, secrets);
    }
  }
  co_return kept.has_value();
}

// Does not touch `secrets_`: a caller that wants `get` to return the new set must also `put` it.
// The result speaks for this set alone, not for the others flushed after it.
boost::asio::awaitable<bool> SecretCache::store(std::string id, DownloadSecrets secrets) {
  const bool kept = co_await write(id, secrets);
  if (kept && has_unsaved()) {
    const bool all_written = co_await flush();
    (void)all_written;
  }
  co_return kept;
}

bool SecretCache::has_unsaved() const {
  std::lock_guard lock(mutex_);
  return !unsaved_.empty();
}

boost::asio::awaitable<bool> SecretCache::flush() {
  const auto turn = co_await flushes_.acquire(CancellationToken{});
  std::vector<std::string> waiting;
  {
    // Only the ids are copied out, because `write` takes this lock itself and changes the map.
    std::lock_guard lock(mutex_);
    for (const auto& entry : unsaved_) waiting.push_back(entry.first);
  }
  for (const auto& id : waiting) {
    DownloadSecrets secrets;
    {
      // The set as it is now: a newer one may have come meanwhile, or the download gone.
      std::lock_guard lock(mutex_);
      const auto it = unsaved_.find(id);
      if (it == unsaved_.end()) continue;
      secrets = it->second;
    }
    // A refusal means the store is still not answering: the rest waits for the next flush.
    const bool kept = co_await write(id, secrets);
    if (!kept) break;
  }
  // Looks at the map again, so sets left by the early break or refused by another write meanwhile
  // count too.
  co_return !has_unsaved();
}

boost::asio::awaitable<proto::Result<void>> SecretCache::remove_stored(std::string id) {
  auto job = [&store = store_, key = secret_key(id)] { return store.remove(key); };
  co_return co_await pool_.try_run(std::move(job));
}

}  // namespace orvane::core
