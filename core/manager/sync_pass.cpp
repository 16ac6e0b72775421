// A sync pass over the manager's downloads: the due (or given) ones probed one after the other,
// compared with their stored validators, and fetched again when they changed.

#include "core/manager/sync_pass.hpp"

#include <limits>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/login_host.hpp"
#include "core/manager/parts.hpp"
#include "core/settings/keys.hpp"
#include "core/sync/sync.hpp"

namespace orvane::core {
namespace {

// The condition touches one row at most if `id` is unique; an id that has gone meanwhile updates
// nothing.
constexpr std::string_view kStamp = "UPDATE downloads SET synced_at=?2 WHERE id=?1";

// The result is dropped on purpose: a failed write leaves the old time in the row and does not
// keep the comparison from going on.
void stamp_synced(ManagerCore& m, const std::string& id) {
  // Ordered by parameter number, not by place in the statement: the id is ?1, the time ?2.
  const BoundValue values[] = {id, m.timers().unix_millis()};
  (void)m.with_database([&](Database& db) { return execute(db, kStamp, values); });
}

void act_on(ManagerCore& m, const proto::Download& download, const ProbeResult& fresh, const SyncRow& stored) {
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
      // The time of this check is already stored here, so a restart that fails is only logged; the
      // next try comes with a later pass.
      if (auto restarted = m.restart({download.id}); !restarted) {
        log::warn(log_target::kSync, "could not download the changed file again",
                  {{"download", download.id}, {"error", restarted.error().display()}});
      }
      return;
  }
}

// Checks one finished download: looks up its login, proxy and headers, probes its address, stores
// the time, then lets act_on() compare the answer with `row`.
boost::asio::awaitable<void> check_one(ManagerCore& m, const SyncRow& row) {
  auto download = m.get_download(row.id);
  // Read afresh because the rows were selected before the earlier probes were awaited; by now this
  // download may be gone or no longer completed.
  if (!download || download->state != proto::DownloadState::Completed) co_return;
  auto login = site_login_for_url(m, download->url);
  auto client = m.client_for(m.download_proxy(row.id));
  auto headers = m.request_headers(*download);
  // The address as it was added (its password put back), not where a redirect led.
  std::vector<std::string> address{m.transfer_addresses(row.id).url};
  auto probed = co_await m.runner().probe(std::move(client), std::move(address), std::move(headers), std::move(login));
  // Stamped before the outcome is looked at, so a probe that failed counts as a check too.
  stamp_synced(m, row.id);
  if (!probed) {
    log::warn(log_target::kSync, "could not check the file on the server; trying again next time",
              {{"download", row.id}, {"error", probed.error().display()}});
  } else {
    act_on(m, *download, probed->result, row);
  }
  // Sent after a failed or unchanged probe as well, since the stamp was written in either case.
  m.emit_download_updated(row.id);
}

}  // namespace

// `engine` is taken by value, so the coroutine's frame holds a share of the manager across every
// probe.
boost::asio::awaitable<void> run_sync_check(std::shared_ptr<Manager> engine,
                                            std::optional<std::vector<std::string>> ids) {
  const auto manager = ManagerCore::of(engine);
  auto& m = *manager;
  CountedWork counted(m.background());
  const std::int64_t now = m.timers().unix_millis();
  const std::int64_t interval = sync_interval_ms(m.setting(keys::kSyncIntervalHours));
  // Clamped because a signed subtraction that overflows is undefined. With an interval of
  // 86,400,000 ms the cutoff is normally one day before `now`; only a clock close to the type's
  // minimum takes the first branch.
  const std::int64_t cutoff = now < std::numeric_limits<std::int64_t>::min() + interval
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : now - interval;
  const auto rows = m.with_database([&](Database& db) { return select_sync_rows(db, ids, cutoff); });
  // When the rows can't be read the pass ends here, with nothing probed or stamped.
  if (!rows) co_return;
  for (const auto& row : *rows) {
    // Asked before each download, so a shutdown ends the pass between two checks.
    if (m.shutting_down()) co_return;
    co_await check_one(m, row);
  }
}

}  // namespace orvane::core
