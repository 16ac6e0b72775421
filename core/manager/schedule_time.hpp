#pragma once
// Local wall-clock arithmetic of schedules, on the process's time zone (localtime_r and mktime).
// A time that a daylight-saving change skips falls on the first instant after the gap; a time that
// occurs twice counts once, at its earlier instant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/queue_params.hpp"

namespace orvane::core {

// The local minute of an instant as the scheduler compares it.
struct LocalMinute {
  std::string time;  // "HH:MM"
  std::string date;  // "YYYY-MM-DD"
  int weekday = 0;   // days after Sunday
};

LocalMinute local_minute(std::int64_t unix_seconds);

// "HH:MM" with exactly two digits each, 00-23 and 00-59.
std::optional<std::pair<int, int>> parse_clock_time(std::string_view text);
// "YYYY-MM-DD" naming a real calendar day.
bool valid_calendar_date(std::string_view text);

// The schedule applies on this local day: its one date, or else its weekday bit.
bool schedule_applies(const proto::Schedule& schedule, const LocalMinute& day);

// The local minute ("HH:MM") in which `time` happens on `day`: itself, or for a skipped time the
// first minute after the gap.
std::optional<std::string> effective_clock_time(std::string_view time, const LocalMinute& day);

// The earliest start of the enabled schedules after `now` (Unix seconds) within today and the
// seven days after, as Unix seconds.
std::optional<std::int64_t> next_scheduled_start(const std::vector<proto::Schedule>& schedules, std::int64_t now);

}  // namespace orvane::core
