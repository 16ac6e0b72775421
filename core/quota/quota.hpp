#pragma once
// Traffic quotas: bytes per UTC minute in `quota_usage`, a monthly limit from a reset day and a
// rolling window, a warning once per period, and one pause flag that holds the running downloads
// back while a limit is reached (or, with `speed.pause_on_metered`, while the connection is
// metered). The flag, the held ids and the warned periods live in memory for one engine run.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/quota/host.hpp"
#include "proto/stats_records.hpp"

namespace orvane::core {

class QuotaState {
 public:
  // Read without a lock by the queue pump and the status.
  bool paused() const { return paused_.load(); }
  // Sets the flag; gives the value it had.
  bool swap_paused(bool value) { return paused_.exchange(value); }

  void hold(const std::vector<std::string>& ids);
  // The held ids in the order they were paused; none are left.
  std::vector<std::string> take_held();
  // True the first time a period key is seen.
  bool first_warning(const std::string& period_key);

 private:
  std::atomic<bool> paused_{false};
  std::mutex held_mutex_;
  std::vector<std::string> held_;
  std::mutex warned_mutex_;
  std::set<std::string> warned_;
};

inline constexpr std::int64_t kQuotaKeepSeconds = 62 * 86'400;

// Window length in hours: 1..168, 0 counting as 1.
std::uint32_t quota_window_hours(std::uint64_t hours);
// Reset day: 1..28, 0 counting as 1.
std::uint32_t quota_reset_day(std::uint64_t day);

// Adds one second's bytes to the current UTC minute; nothing for 0, failures ignored.
void record_quota_usage(TrafficHost& host, std::uint64_t bytes);
// The bytes of the minutes from the one that holds `since` on; 0 on any failure.
std::uint64_t quota_used_since(TrafficHost& host, std::int64_t since);
// The start (Unix seconds) of the monthly period that holds `now`: the first instant of local day
// `reset_day` (clamped) of this month, or of the previous one before that day.
std::int64_t quota_period_start(std::uint64_t reset_day, std::int64_t now);
// `used` has reached `percent` % of `limit`, without overflow.
bool quota_share_reached(std::uint64_t used, std::uint64_t limit, std::uint64_t percent);

proto::QuotaInfo quota_info(TrafficHost& host);
// The periodic check: warnings, pause or resume, then the prune of old minutes.
void check_quota(TrafficHost& host);

}  // namespace orvane::core
