#include "core/manager/schedule_time.hpp"

#include <time.h>

#include <charconv>

#include <fmt/format.h>

namespace orvane::core {
namespace {

constexpr int kLookAheadDays = 8;

struct Wall {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  auto operator<=>(const Wall&) const = default;
};

Wall wall_of(const struct tm& t) { return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min}; }

std::optional<struct tm> local_tm(std::int64_t seconds) {
  const time_t s = static_cast<time_t>(seconds);
  struct tm t {};
  if (localtime_r(&s, &t) == nullptr) return std::nullopt;
  return t;
}

std::optional<int> two_digits(std::string_view text) {
  if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return std::nullopt;
  return (text[0] - '0') * 10 + (text[1] - '0');
}

std::optional<Wall> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int year = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + 4, year);
  if (ec != std::errc() || end != text.data() + 4) return std::nullopt;
  const auto month = two_digits(text.substr(5, 2));
  const auto day = two_digits(text.substr(8, 2));
  if (!month || !day) return std::nullopt;
  return Wall{year, *month, *day, 0, 0};
}

struct tm tm_of(const Wall& w, int isdst) {
  struct tm t {};
  t.tm_year = w.year - 1900;
  t.tm_mon = w.month - 1;
  t.tm_mday = w.day;
  t.tm_hour = w.hour;
  t.tm_min = w.minute;
  t.tm_isdst = isdst;
  return t;
}

// The instant of a local wall time: the earlier one when it occurs twice, the first instant after
// the gap when a daylight-saving change skips it.
std::optional<std::int64_t> local_instant(const Wall& w) {
  std::optional<std::int64_t> best;
  for (const int isdst : {0, 1}) {
    auto t = tm_of(w, isdst);
    const time_t r = mktime(&t);
    if (r == static_cast<time_t>(-1)) continue;
    auto back = local_tm(r);
    if (!back || wall_of(*back) != w) continue;
    if (!best || r < *best) best = r;
  }
  if (best) return best;
  auto t = tm_of(w, -1);
  std::int64_t r = mktime(&t);
  if (r == -1) return std::nullopt;
  // Normalised past the gap; walk back to the gap's end.
  for (int i = 0; i < 24 * 60; ++i) {
    auto before = local_tm(r - 60);
    if (!before || wall_of(*before) < w) break;
    r -= 60;
  }
  return r;
}

LocalMinute minute_of(const struct tm& t) {
  return {fmt::format("{:02}:{:02}", t.tm_hour, t.tm_min),
          fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday), t.tm_wday};
}

}  // namespace

LocalMinute local_minute(std::int64_t unix_seconds) {
  auto t = local_tm(unix_seconds);
  if (!t) return {};
  return minute_of(*t);
}

std::optional<std::pair<int, int>> parse_clock_time(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  const auto hour = two_digits(text.substr(0, 2));
  const auto minute = two_digits(text.substr(3, 2));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return std::pair{*hour, *minute};
}

bool valid_calendar_date(std::string_view text) {
  const auto w = parse_date(text);
  if (!w || w->month < 1 || w->month > 12 || w->day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (w->year % 4 == 0 && w->year % 100 != 0) || w->year % 400 == 0;
  const int days = w->month == 2 && leap ? 29 : kDays[w->month - 1];
  return w->day <= days;
}

bool schedule_applies(const proto::Schedule& schedule, const LocalMinute& day) {
  if (schedule.once_date) return *schedule.once_date == day.date;
  return (schedule.days_mask >> day.weekday) & 1;
}

std::optional<std::string> effective_clock_time(std::string_view time, const LocalMinute& day) {
  const auto clock = parse_clock_time(time);
  const auto date = parse_date(day.date);
  if (!clock || !date) return std::nullopt;
  const Wall w{date->year, date->month, date->day, clock->first, clock->second};
  const auto instant = local_instant(w);
  if (!instant) return std::nullopt;
  return local_minute(*instant).time;
}

std::optional<std::int64_t> next_scheduled_start(const std::vector<proto::Schedule>& schedules, std::int64_t now) {
  auto today = local_tm(now);
  if (!today) return std::nullopt;
  std::optional<std::int64_t> earliest;
  for (const auto& s : schedules) {
    if (!s.enabled || !s.start_time) continue;
    const auto clock = parse_clock_time(*s.start_time);
    if (!clock) continue;
    for (int k = 0; k < kLookAheadDays; ++k) {
      // Noon of the day k days on: never inside a daylight-saving change.
      auto noon = tm_of({today->tm_year + 1900, today->tm_mon + 1, today->tm_mday + k, 12, 0}, -1);
      if (mktime(&noon) == static_cast<time_t>(-1)) break;
      if (!schedule_applies(s, minute_of(noon))) continue;
      const auto at = local_instant({noon.tm_year + 1900, noon.tm_mon + 1, noon.tm_mday, clock->first, clock->second});
      if (!at || *at <= now) continue;
      if (!earliest || *at < *earliest) earliest = at;
      break;
    }
  }
  return earliest;
}

}  // namespace orvane::core
