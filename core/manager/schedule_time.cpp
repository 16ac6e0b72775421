/*
 * Tells whether a schedule covers a given local day, and uses that test as the day filter when
 * searching for the earliest coming start.
 */
#include "core/manager/schedule_time.hpp"

namespace orvane::core {

bool schedule_applies(const proto::Schedule& schedule, const base::LocalMinute& day) {
  if (schedule.once_date) return *schedule.once_date == day.date;
  // Bit n stands for weekday n: a mask of 5 covers weekdays 0 and 2.
  return (schedule.days_mask >> day.weekday) & 1;
}

std::optional<std::int64_t> next_scheduled_start(const std::vector<proto::Schedule>& schedules, std::int64_t now) {
  std::optional<std::int64_t> earliest;
  for (const auto& s : schedules) {
    if (!s.enabled || !s.start_time) continue;
    const auto clock = base::parse_clock_time(*s.start_time);
    if (!clock) continue;
    const auto at = base::next_local_time(*clock, now, [&](const base::LocalMinute& day) { return schedule_applies(s, day); });
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  return earliest;
}

}  // namespace orvane::core
