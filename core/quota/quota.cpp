/*
 * Counts traffic per minute in the database and pauses or resumes downloads as a monthly limit, a
 * rolling-window limit or a metered connection requires. record_quota_usage adds to the current
 * minute's row, quota_info sums the rows of both periods, and check_quota compares the sums with
 * the limits. QuotaState carries the pause flag, the held ids and the periods already warned about
 * from one check to the next, so a check acts on changes only.
 */
#include "core/quota/quota.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "base/time.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/settings/keys.hpp"

namespace orvane::core {
namespace {

std::int64_t signed_bytes(std::uint64_t bytes) {
  // Database integers are signed, so a larger count is capped instead of turning negative.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX));
}

// One limit as the check sees it.
struct QuotaEntry {
  std::uint64_t used = 0;
  // None means unlimited: check_quota skips the entry.
  std::optional<std::uint64_t> limit;
  std::string_view window;
  std::string period_key;
};

void pause_running(TrafficHost& host) {
  // Taken before the pause, so just the downloads running now are held; one that was already
  // paused is not started by resume_held.
  const auto ids = host.running_snapshot();
  orvane::log::info(log_target::kQuota, "data quota reached; pausing downloads", {orvane::log::num("count", ids.size())});
  (void)host.pause(ids);
  host.quota_state().hold(ids);
}

void resume_held(TrafficHost& host) {
  const auto ids = host.quota_state().take_held();
  orvane::log::info(log_target::kQuota, "data quota available again; resuming", {orvane::log::num("count", ids.size())});
  // One that cannot be read or started (removed meanwhile, say) must not keep the rest paused.
  for (const auto& id : ids) {
    auto download = host.get_download(id);
    if (download && download->state == proto::DownloadState::Completed) continue;
    // A failed read is passed on as a failed start, so both end in the one warning below.
    auto started = download ? host.start(id) : proto::Result<void>(std::unexpected(download.error()));
    if (!started) {
      orvane::log::warn(log_target::kQuota, "a held download could not be resumed",
                        {{"id", id}, {"error", started.error().display()}});
    }
  }
}

void prune_usage(TrafficHost& host, std::int64_t now) {
  const std::array<BoundValue, 1> values{(now - kQuotaKeepSeconds) / 60};
  host.with_database([&](Database& db) { (void)execute(db, "DELETE FROM quota_usage WHERE minute < ?1", values); });
}

}  // namespace

void QuotaState::hold(const std::vector<std::string>& ids) {
  std::lock_guard lock(held_mutex_);
  held_.insert(held_.end(), ids.begin(), ids.end());
}

std::vector<std::string> QuotaState::take_held() {
  std::lock_guard lock(held_mutex_);
  // Emptied in the same locked step, so no id is handed out twice.
  return std::exchange(held_, {});
}

bool QuotaState::first_warning(const std::string& period_key) {
  std::lock_guard lock(warned_mutex_);
  return warned_.insert(period_key).second;
}

std::uint32_t quota_window_hours(std::uint64_t hours) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(hours, 1, 168));
}

// Every month has a day 28, so a setting of 31 still gives a date that exists.
std::uint32_t quota_reset_day(std::uint64_t day) { return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(day, 1, 28)); }

void record_quota_usage(TrafficHost& host, std::uint64_t bytes) {
  if (bytes == 0) return;
  const std::array<BoundValue, 2> values{host.unix_seconds() / 60, signed_bytes(bytes)};
  host.with_database([&](Database& db) {
    (void)execute(db,
                  "INSERT INTO quota_usage (minute, bytes) VALUES (?1, ?2) "
                  "ON CONFLICT(minute) DO UPDATE SET bytes = bytes + ?2",
                  values);
  });
}

// Counts whole minutes: for 119 the sum starts at minute 1, which takes in bytes from second 60
// on. A failed query yields 0.
std::uint64_t quota_used_since(TrafficHost& host, std::int64_t since) {
  // Floor division: the minute that holds `since`, also before 1970.
  const std::int64_t minute = since / 60 - (since % 60 < 0 ? 1 : 0);
  const std::array<BoundValue, 1> values{minute};
  std::uint64_t used = 0;
  host.with_database([&](Database& db) {
    auto st = db.prepare("SELECT coalesce(sum(bytes),0) FROM quota_usage WHERE minute >= ?1");
    if (!st || !st->bind_all(values)) return;
    auto row = st->step();
    if (!row || !*row) return;
    if (auto sum = st->column_int64(0); sum && *sum > 0) used = static_cast<std::uint64_t>(*sum);
  });
  return used;
}

std::int64_t quota_period_start(std::uint64_t reset_day, std::int64_t now) {
  const int d = static_cast<int>(quota_reset_day(reset_day));
  const auto today = base::local_date(now);
  base::CivilDate start{today.year, today.month, d};
  // The reset day is still ahead this month, so the period began last month: with day 15, 10 March
  // gives 15 February and 10 January gives 15 December of the year before.
  if (today.day < d) {
    start.month = today.month == 1 ? 12 : today.month - 1;
    start.year = today.month == 1 ? today.year - 1 : today.year;
  }
  // A midnight the clock skips starts the period at the first instant of the day, not at the epoch
  // (which would count every stored minute as this month's).
  return base::local_day_start(start).value_or(now);
}

// Multiplying instead of dividing keeps the comparison exact: 80 used of 100 at 80 percent is 8000
// >= 8000, so it is reached.
bool quota_share_reached(std::uint64_t used, std::uint64_t limit, std::uint64_t percent) {
  // 128 bits: a limit near 2^64 would wrap the product and warn too early or never.
  return static_cast<unsigned __int128>(used) * 100 >= static_cast<unsigned __int128>(percent) * limit;
}

proto::QuotaInfo quota_info(TrafficHost& host) {
  const auto now = host.unix_seconds();
  proto::QuotaInfo info;
  info.window_hours = quota_window_hours(host.get(keys::kSpeedQuotaWindowHours));
  info.monthly_used = quota_used_since(host, quota_period_start(host.get(keys::kSpeedQuotaResetDay), now));
  // A stored limit of 0 counts as no limit.
  if (auto limit = host.get(keys::kSpeedQuota); limit && *limit > 0) info.monthly_limit = limit;
  info.window_used = quota_used_since(host, now - std::int64_t{info.window_hours} * 3600);
  if (auto limit = host.get(keys::kSpeedQuotaWindow); limit && *limit > 0) info.window_limit = limit;
  info.paused = host.quota_state().paused();
  return info;
}

void check_quota(TrafficHost& host) {
  const auto info = quota_info(host);
  const auto threshold = host.get(keys::kSpeedQuotaWarnPct);
  const auto now = host.unix_seconds();
  auto& state = host.quota_state();
  // Each key allows one warning. The monthly key holds until the next period starts; the window
  // key changes every clock hour, so a window that stays above the threshold warns again in the
  // next hour.
  const std::array<QuotaEntry, 2> entries{{
      {info.monthly_used, info.monthly_limit, "monthly",
       "monthly:" + std::to_string(quota_period_start(host.get(keys::kSpeedQuotaResetDay), now))},
      {info.window_used, info.window_limit, "window", "window:" + std::to_string(now / 3600)},
  }};
  bool reached = false;
  for (const auto& e : entries) {
    if (!e.limit) continue;
    reached = reached || e.used >= *e.limit;
    // first_warning must come last, because asking it records the key: asked below the threshold,
    // it would use up the period's warning.
    if (quota_share_reached(e.used, *e.limit, threshold) && state.first_warning(e.period_key)) {
      host.emit(proto::event::QuotaWarning{e.used, *e.limit, std::string(e.window)});
    }
  }

  // A reached quota outranks the metered setting. The swap returns the previous flag, so repeated
  // checks neither pause nor hold again.
  if (reached) {
    if (!state.swap_paused(true)) pause_running(host);
  } else if (host.get(keys::kSpeedPauseOnMetered)) {
    // Below the quota the flag follows the connection, so a pause that the quota began lasts on
    // while the connection is metered.
    const bool metered = host.metered();
    const bool was = state.swap_paused(metered);
    if (metered && !was) pause_running(host);
    if (!metered && was) resume_held(host);
  } else if (state.swap_paused(false)) {
    resume_held(host);
  }
  prune_usage(host, now);
}

}  // namespace orvane::core
