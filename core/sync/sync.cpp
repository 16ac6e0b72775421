#include "core/sync/sync.hpp"

#include <algorithm>
#include <limits>

#include "core/db/rows.hpp"
#include "core/log/log.hpp"
#include "core/log/targets.hpp"
#include "core/logins/logins.hpp"
#include "core/manager/manager.hpp"
#include "core/settings/keys.hpp"

namespace orvane::core {
namespace {

constexpr std::string_view kSelectDue =
    "SELECT id, etag, last_modified, size, synced_at FROM downloads WHERE sync=1 AND state='completed'";
constexpr std::string_view kStamp = "UPDATE downloads SET synced_at=?2 WHERE id=?1";
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::uint64_t kDefaultIntervalHours = 24;

std::string_view without_weak_markers(std::string_view etag) {
  while (etag.starts_with("W/")) etag.remove_prefix(2);
  return etag;
}

// Folds one comparison into the outcome so far.
template <class T, class Same>
void compare(const std::optional<T>& stored, const std::optional<T>& fresh, Same same, bool& compared, bool& differs) {
  if (!stored || !fresh) return;
  compared = true;
  if (!same(*stored, *fresh)) differs = true;
}

bool kept(const SyncRow& row, const std::optional<std::vector<std::string>>& ids, std::int64_t cutoff) {
  if (ids) return std::find(ids->begin(), ids->end(), row.id) != ids->end();
  return !row.synced_at || *row.synced_at < cutoff;
}

std::optional<std::vector<SyncRow>> rows_to_check(Manager& m, const std::optional<std::vector<std::string>>& ids,
                                                  std::int64_t cutoff) {
  auto rows = m.with_database([](Database& db) -> proto::Result<std::vector<SyncRow>> {
    auto stmt = db.prepare(kSelectDue);
    if (!stmt) return std::unexpected(stmt.error());
    return read_rows(*stmt, &sync_row);
  });
  if (!rows) return std::nullopt;
  std::erase_if(*rows, [&](const SyncRow& row) { return !kept(row, ids, cutoff); });
  return std::move(*rows);
}

void stamp_synced(Manager& m, const std::string& id) {
  const BoundValue values[] = {id, m.timers().unix_millis()};
  (void)m.with_database([&](Database& db) { return execute(db, kStamp, values); });
}

void act_on(Manager& m, const proto::Download& download, const ProbeResult& fresh, const SyncRow& stored) {
  switch (validators_match(stored, fresh)) {
    case SyncComparison::Unchanged:
      log::debug(log_target::kSync, "unchanged on the server", {{"download", download.id}});
      return;
    case SyncComparison::NothingToCompare:
      log::info(log_target::kSync, "the server gives nothing to compare (no ETag, date or size); not synced",
                {{"download", download.id}});
      return;
    case SyncComparison::Changed:
      log::info(log_target::kSync, "changed on the server; downloading it again",
                {{"download", download.id}, {"file", download.filename}});
      if (auto restarted = m.restart({download.id}); !restarted) {
        log::warn(log_target::kSync, "could not download the changed file again",
                  {{"download", download.id}, {"error", restarted.error().display()}});
      }
      return;
  }
}

boost::asio::awaitable<void> check_one(Manager& m, const SyncRow& row) {
  auto download = m.get_download(row.id);
  if (!download || download->state != proto::DownloadState::Completed) co_return;
  auto login = site_login_for_url(m, download->url);
  auto client = m.client_for(m.download_proxy(row.id));
  auto headers = m.request_headers(*download);
  // The address as it was added (its password put back), not where a redirect led.
  std::vector<std::string> address{m.transfer_addresses(row.id).url};
  auto probed = co_await m.runner().probe(std::move(client), std::move(address), std::move(headers), std::move(login));
  stamp_synced(m, row.id);
  if (!probed) {
    log::warn(log_target::kSync, "could not check the file on the server; trying again next time",
              {{"download", row.id}, {"error", probed.error().display()}});
  } else {
    act_on(m, *download, probed->result, row);
  }
  m.emit_download_updated(row.id);
}

}  // namespace

proto::Result<SyncRow> sync_row(const Statement& row) {
  SyncRow out;
  auto id = row.column_text(0);
  if (!id) return std::unexpected(id.error());
  out.id = std::move(*id);
  auto etag = row.column_optional_text(1);
  if (!etag) return std::unexpected(etag.error());
  out.etag = std::move(*etag);
  auto last_modified = row.column_optional_text(2);
  if (!last_modified) return std::unexpected(last_modified.error());
  out.last_modified = std::move(*last_modified);
  auto size = row.column_optional_int64(3);
  if (!size) return std::unexpected(size.error());
  out.size = *size;
  auto synced_at = row.column_optional_int64(4);
  if (!synced_at) return std::unexpected(synced_at.error());
  out.synced_at = *synced_at;
  return out;
}

SyncComparison validators_match(const SyncRow& stored, const ProbeResult& fresh) {
  bool compared = false;
  bool differs = false;
  compare(stored.etag, fresh.etag,
          [](const std::string& a, const std::string& b) { return without_weak_markers(a) == without_weak_markers(b); },
          compared, differs);
  compare(stored.last_modified, fresh.last_modified, std::equal_to<std::string>(), compared, differs);
  std::optional<std::uint64_t> stored_size;
  if (stored.size && *stored.size >= 0) stored_size = static_cast<std::uint64_t>(*stored.size);
  compare(stored_size, fresh.size, std::equal_to<std::uint64_t>(), compared, differs);
  if (!compared) return SyncComparison::NothingToCompare;
  return differs ? SyncComparison::Changed : SyncComparison::Unchanged;
}

std::int64_t sync_interval_ms(std::optional<std::uint64_t> hours) {
  const std::uint64_t h = std::max<std::uint64_t>(hours.value_or(kDefaultIntervalHours), 1);
  // An interval past the range of milliseconds rests for as long as they reach.
  constexpr auto kMaxHours = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kHourMs);
  return static_cast<std::int64_t>(std::min(h, kMaxHours)) * kHourMs;
}

boost::asio::awaitable<void> run_sync_check(std::shared_ptr<Manager> manager,
                                            std::optional<std::vector<std::string>> ids) {
  auto& m = *manager;
  CountedWork counted(m.background());
  const std::int64_t now = m.timers().unix_millis();
  const std::int64_t interval = sync_interval_ms(m.setting(keys::kSyncIntervalHours));
  const std::int64_t cutoff = now < std::numeric_limits<std::int64_t>::min() + interval
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : now - interval;
  const auto rows = rows_to_check(m, ids, cutoff);
  if (!rows) co_return;
  for (const auto& row : *rows) {
    if (m.shutting_down()) co_return;
    co_await check_one(m, row);
  }
}

}  // namespace orvane::core
