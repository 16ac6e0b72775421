#pragma once
// Time as protocols and people write it: HTTP dates, the log's UTC stamps, and local wall-clock
// arithmetic on the process's time zone (localtime_r and mktime). A local time that a
// daylight-saving change skips falls on the first instant after the gap; a time that occurs twice
// counts once, at its earlier instant.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::base {

// ---- HTTP dates ----

// Seconds since 1970 of an RFC 2822 date and time ("Sun, 06 Nov 1994 08:49:37 GMT"). Strict: the
// RFC 850 and asctime forms, impossible dates and a wrong day name are refused.
std::optional<std::int64_t> parse_rfc2822_date(std::string_view text);

// ---- UTC stamps ----

// Milliseconds since 1970 as "2025-12-15T09:20:00.007Z", as the console log writes them.
std::string utc_timestamp(std::int64_t unix_ms);

// ---- Local wall clock ----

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

// The local minute ("HH:MM") in which `time` happens on `day`: itself, or for a skipped time the
// first minute after the gap.
std::optional<std::string> effective_clock_time(std::string_view time, const LocalMinute& day);

// The first instant after `now` (Unix seconds), within today and the seven days after, at which
// the local clock shows `clock` (hour, minute) on a day that `on_day` accepts.
std::optional<std::int64_t> next_local_time(std::pair<int, int> clock, std::int64_t now,
                                            const std::function<bool(const LocalMinute&)>& on_day);

// ---- Local calendar days ----

// A day of the proleptic Gregorian calendar.
struct CivilDate {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  auto operator<=>(const CivilDate&) const = default;
};

// The local calendar day of an instant.
CivilDate local_date(std::int64_t unix_seconds);
// `days` days later (earlier when negative).
CivilDate add_days(CivilDate date, std::int64_t days);
// 0 on a Monday, 6 on a Sunday.
int days_since_monday(CivilDate date);
// "YYYY-MM-DD".
std::string date_text(CivilDate date);
// The first instant of the local day: its midnight, the earlier one when the clock shows it twice,
// or the end of the gap when a daylight-saving change skips it.
std::optional<std::int64_t> local_day_start(CivilDate date);

}  // namespace orvane::base
