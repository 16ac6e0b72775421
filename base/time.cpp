/*
 * Converts between Unix seconds, date and time text, and calendar fields. Protocol dates and
 * civil-day arithmetic use plain integer day counts from days_from_civil, so the process's time
 * zone has no part in them. Local times go through localtime_r and mktime instead: local_instant
 * turns a wall time into an instant, and next_local_time, effective_clock_time and local_day_start
 * all rely on it for skipped and repeated hours. The text parsers give an empty optional at the
 * first mismatch and never a partial result.
 */
#include "base/time.hpp"

#include <time.h>

#include <array>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace orvane::base {
namespace {

// ---- RFC 2822 dates ----

struct Cursor {
  // The unread rest of the input. It is a view, so the text behind it must outlive the cursor.
  std::string_view s;

  bool at_end() const { return s.empty(); }
  // Consumes a whole run of blanks and is false when there was none, so it serves as a required
  // separator; skip_space is the optional one.
  bool space() {
    if (s.empty() || (s.front() != ' ' && s.front() != '\t')) return false;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return true;
  }
  void skip_space() { space(); }
  bool literal(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  // Between `min` and `max` digits.
  std::optional<int> digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') value = value * 10 + (s[n++] - '0');
    // A digit left over after `max` also fails: digits(1, 2) on "123" gives nothing rather than
    // 12. The cursor has not moved on failure.
    if (n < min || (n < s.size() && s[n] >= '0' && s[n] <= '9')) return std::nullopt;
    s.remove_prefix(n);
    return value;
  }
  std::string_view letters() {
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z'))) ++n;
    auto word = s.substr(0, n);
    s.remove_prefix(n);
    return word;
  }
};

// The index is the weekday number, 0 for Sunday, which parse_rfc2822_date compares with its
// computed day.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Matches whole words without regard to ASCII case, so "SUN" is found but "Sunday" is not. The
// result is zero-based, and month callers add 1.
template <std::size_t N>
std::optional<int> index_of(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (ascii_iequals(names[i], word)) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are shifted to round down: y = -1
  // gives -400 / 400 = -1 and a year of era of 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year: 1 March gives 2 / 5 + 0 = 0, and 1 April gives 155 / 5 + 0 = 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 moves the zero from 0000-03-01 to 1970-01-01. That day
  // itself gives era 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// `month` must be 1 to 12, since it indexes the table unchecked.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDaysIn = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDaysIn[static_cast<std::size_t>(month - 1)];
}

// The zone's offset east of UTC in minutes.
std::optional<int> zone_offset(Cursor& c) {
  // A '+' is consumed here but a '-' only peeked at, so that the next line can consume it and note
  // the direction.
  if (c.literal('+') || (!c.s.empty() && c.s.front() == '-')) {
    const bool west = c.literal('-');
    auto hhmm = c.digits(4, 4);
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    // "-0330" splits into 3 * 60 + 30 = 210 and returns -210.
    const int minutes = *hhmm / 100 * 60 + *hhmm % 100;
    return west ? -minutes : minutes;
  }
  const auto word = ascii_lower(c.letters());
  if (word == "gmt" || word == "ut") return 0;
  if (word == "edt") return -4 * 60;
  if (word == "est" || word == "cdt") return -5 * 60;
  if (word == "cst" || word == "mdt") return -6 * 60;
  if (word == "mst" || word == "pdt") return -7 * 60;
  if (word == "pst") return -8 * 60;
  return std::nullopt;
}

// ---- Local wall clock ----

constexpr int kLookAheadDays = 8;

// The members run from year down to minute because the defaulted comparison goes in that order,
// which makes `<` chronological. local_instant depends on this.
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

// Checks the layout only: month 13 or day 0 gets through, and valid_calendar_date adds the ranges.
std::optional<Wall> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int year = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + 4, year);
  // from_chars stops at a non-digit without an error, so the end check is what refuses "20a5".
  if (ec != std::errc() || end != text.data() + 4) return std::nullopt;
  const auto month = two_digits(text.substr(5, 2));
  const auto day = two_digits(text.substr(8, 2));
  if (!month || !day) return std::nullopt;
  return Wall{year, *month, *day, 0, 0};
}

// Fields are passed on unchecked, and mktime carries any excess over; next_local_time uses this
// for days past the month's end. An `isdst` of -1 leaves the choice to mktime.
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
  // A repeated time converts back correctly under both readings, and the smaller instant is kept.
  for (const int isdst : {0, 1}) {
    auto t = tm_of(w, isdst);
    const time_t r = mktime(&t);
    if (r == static_cast<time_t>(-1)) continue;
    auto back = local_tm(r);
    // A wrong daylight flag shifts the result, so the round trip exposes it: with a one-hour
    // change, winter noon read as daylight time comes back as 11:00 and is dropped.
    if (!back || wall_of(*back) != w) continue;
    if (!best || r < *best) best = r;
  }
  if (best) return best;
  // No reading gave `w` back, as happens when the clock skips it.
  auto t = tm_of(w, -1);
  std::int64_t r = mktime(&t);
  if (r == -1) return std::nullopt;
  // Normalised past the gap; walk back to the gap's end.
  for (int i = 0; i < 24 * 60; ++i) {
    // If 02:00 jumps to 03:00 and `w` is 02:30, an `r` at 03:30 steps back to 03:00 and stops
    // there, because the minute before reads 01:59.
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

std::optional<std::int64_t> parse_rfc2822_date(std::string_view text) {
  Cursor c{trim(text)};
  std::optional<int> weekday;
  // A leading digit means the optional day name is absent. Any other start requires both a known
  // name and a comma.
  if (!c.s.empty() && !(c.s.front() >= '0' && c.s.front() <= '9')) {
    weekday = index_of(kDays, c.letters());
    if (!weekday) return std::nullopt;
    c.skip_space();
    if (!c.literal(',')) return std::nullopt;
    c.skip_space();
  }
  const auto day = c.digits(1, 2);
  if (!day || !c.space()) return std::nullopt;
  const auto month = index_of(kMonths, c.letters());
  if (!month || !c.space()) return std::nullopt;
  const auto year = c.digits(4, 4);
  if (!year || *year < 1900 || !c.space()) return std::nullopt;
  const auto hour = c.digits(2, 2);
  if (!hour || !c.literal(':')) return std::nullopt;
  const auto minute = c.digits(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (c.literal(':')) {
    auto s = c.digits(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  if (!c.space()) return std::nullopt;
  const auto offset = zone_offset(c);
  if (!offset || !c.at_end()) return std::nullopt;
  // Ranges are checked only once the syntax has matched. A second of 60 is let through for leap
  // seconds and counts as :00 of the next minute.
  if (*day < 1 || *day > days_in_month(*year, *month + 1) || *hour > 23 || *minute > 59 || second > 60) {
    return std::nullopt;
  }
  // Before 1970 the count is negative and `%` keeps the sign, so the weekday check adds 11,
  // Thursday's 4 plus 7: day -1 gives 10 % 7 = 3, a Wednesday.
  const auto days = days_from_civil(*year, *month + 1, *day);
  // 1970-01-01 was a Thursday.
  if (weekday && static_cast<int>(((days % 7) + 11) % 7) != *weekday) return std::nullopt;
  // The offset is east of UTC, hence subtracted: 12:00 +0200 is 10:00 UTC.
  return days * 86400 + *hour * 3600 + *minute * 60 + second - std::int64_t{*offset} * 60;
}

std::string utc_timestamp(std::int64_t unix_ms) {
  const std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, unix_ms % 1000);
}

LocalMinute local_minute(std::int64_t unix_seconds) {
  auto t = local_tm(unix_seconds);
  // A failed conversion shows as empty strings; the weekday of 0 alone would look like a Sunday.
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
  // The month range must be tested before days_in_month uses it as an index.
  if (!w || w->month < 1 || w->month > 12 || w->day < 1) return false;
  return w->day <= days_in_month(w->year, w->month);
}

// Reads only the date of `day`. Where 02:00 jumps to 03:00, "02:30" gives "03:00".
std::optional<std::string> effective_clock_time(std::string_view time, const LocalMinute& day) {
  const auto clock = parse_clock_time(time);
  const auto date = parse_date(day.date);
  if (!clock || !date) return std::nullopt;
  const Wall w{date->year, date->month, date->day, clock->first, clock->second};
  const auto instant = local_instant(w);
  if (!instant) return std::nullopt;
  return local_minute(*instant).time;
}

std::optional<std::int64_t> next_local_time(std::pair<int, int> clock, std::int64_t now,
                                            const std::function<bool(const LocalMinute&)>& on_day) {
  auto today = local_tm(now);
  if (!today) return std::nullopt;
  // Eight rounds reach the same weekday next week, needed when today's time has passed and
  // `on_day` accepts this weekday alone.
  for (int k = 0; k < kLookAheadDays; ++k) {
    // Noon of the day k days on: never inside a daylight-saving change.
    auto noon = tm_of({today->tm_year + 1900, today->tm_mon + 1, today->tm_mday + k, 12, 0}, -1);
    // mktime also rewrites `noon` in place, turning day 33 into a date of the next month and
    // setting the weekday, so its fields are read only after this call.
    if (mktime(&noon) == static_cast<time_t>(-1)) break;
    // `on_day` receives the day's noon, so it sees the time "12:00" and not the clock time sought.
    if (!on_day(minute_of(noon))) continue;
    const auto at = local_instant({noon.tm_year + 1900, noon.tm_mon + 1, noon.tm_mday, clock.first, clock.second});
    // An instant equal to `now` is passed over too, so feeding a result back in moves on to a
    // later one.
    if (!at || *at <= now) continue;
    return at;
  }
  return std::nullopt;
}

CivilDate local_date(std::int64_t unix_seconds) {
  auto t = local_tm(unix_seconds);
  if (!t) return {};
  return {t->tm_year + 1900, t->tm_mon + 1, t->tm_mday};
}

CivilDate add_days(CivilDate date, std::int64_t days) {
  // Inverse of days_from_civil.
  const std::int64_t z = days_from_civil(date.year, date.month, date.day) + days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing. On the era's last day, 146096 - 100 + 4 - 1 = 145999
  // gives year 399; without the final term it would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0: day 306 gives 1532 / 153 = 10, which is January, and the next
  // line makes it day 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<int>(yoe + era * 400 + (month <= 2)), month, day};
}

int days_since_monday(CivilDate date) {
  // 1970-01-01 was a Thursday, three days after a Monday.
  const std::int64_t days = days_from_civil(date.year, date.month, date.day);
  // The second `+ 7` lifts negative remainders: day -4, a Sunday, gives -1 + 7 = 6.
  return static_cast<int>(((days + 3) % 7 + 7) % 7);
}

std::string date_text(CivilDate date) { return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day); }

std::optional<std::int64_t> local_day_start(CivilDate date) { return local_instant({date.year, date.month, date.day, 0, 0}); }

}  // namespace orvane::base
