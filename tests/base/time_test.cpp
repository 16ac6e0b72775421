/*
 * Checks date and time helpers against fixed values: parsing and formatting of timestamps, local
 * clock times, and calendar arithmetic. Instants are seconds since 1970 in UTC, except that the
 * UTC formatter takes milliseconds. A test whose result could depend on the local zone creates a
 * BerlinTime first and holds it to its end, so the expected numbers do not follow the machine's
 * own setting.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "tests/support/time_zone.hpp"

namespace orvane::base {
namespace {

// Berlin: CET/CEST, with the changes of 2026 on 29 March (02:00 -> 03:00) and 25 October
// (03:00 -> 02:00).
class BerlinTime : public test::ScopedTimeZone {
 public:
  BerlinTime() : ScopedTimeZone("Europe/Berlin") {}
};

constexpr std::int64_t kSat1200 = 1781344800;  // Sat 2026-06-13 12:00 CEST

TEST(ParseRfc2822Date, LeapDaysAndEpoch) {
  EXPECT_EQ(parse_rfc2822_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(parse_rfc2822_date("Thu, 29 Feb 2024 12:00:00 GMT"), 1709208000);
  // 2023 is not a leap year, so the date is refused rather than carried over to 1 March.
  EXPECT_EQ(parse_rfc2822_date("Sun, 29 Feb 2023 12:00:00 GMT"), std::nullopt);
}

TEST(UtcTimestamp, MillisecondsInUtc) {
  BerlinTime berlin;  // the local zone plays no part
  struct Case {
    std::int64_t ms;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {7, "1970-01-01T00:00:00.007Z"},
      {kSat1200 * 1000 + 999, "2026-06-13T10:00:00.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.ms), c.text) << c.ms;
}

TEST(LocalMinute, TextsAndWeekday) {
  BerlinTime berlin;
  // 12:00 plus 5 minutes is 12:05; less 4 hours 53 minutes gives 07:12 on the same Saturday.
  const auto m = local_minute(kSat1200 + 5 * 60 - 4 * 3600 - 53 * 60);  // 07:12 CEST
  EXPECT_EQ(m.time, "07:12");
  EXPECT_EQ(m.date, "2026-06-13");
  EXPECT_EQ(m.weekday, 6);
}

TEST(LocalMinute, ClockTimesAndCalendarDates) {
  // The form is strict: two digits, a colon, two digits, with hours up to 23 and minutes up to 59.
  // Anything else yields nullopt.
  const std::vector<std::pair<std::string, std::optional<std::pair<int, int>>>> times = {
      {"00:00", std::pair{0, 0}}, {"23:59", std::pair{23, 59}}, {"24:00", std::nullopt}, {"07:60", std::nullopt},
      {"7:30", std::nullopt},     {"07:5", std::nullopt},       {"+7:30", std::nullopt}, {"07-30", std::nullopt},
  };
  for (const auto& [text, clock] : times) EXPECT_EQ(parse_clock_time(text), clock) << text;
  // Century years are leap years only when 400 divides them, hence 2000 passes and 1900 fails.
  // Missing zeros and a trailing space are refused too.
  const std::vector<std::pair<std::string, bool>> dates = {
      {"2028-02-29", true},  {"2000-02-29", true},  {"1900-02-29", false}, {"2026-02-29", false},
      {"2026-04-31", false}, {"2026-12-31", true},  {"2026-13-01", false}, {"2026-00-10", false},
      {"2026-01-00", false}, {"2026-2-03", false},  {"26-02-03", false},   {"2026-02-03 ", false},
  };
  for (const auto& [text, valid] : dates) EXPECT_EQ(valid_calendar_date(text), valid) << text;
}

TEST(LocalMinute, ClockTimesAcrossDaylightSavingChanges) {
  BerlinTime berlin;
  // Weekday 0 is Sunday; both changes fall on one.
  const LocalMinute spring{"12:00", "2026-03-29", 0};
  const LocalMinute autumn{"12:00", "2026-10-25", 0};
  EXPECT_EQ(effective_clock_time("02:30", spring), "03:00");  // skipped: the gap's end
  EXPECT_EQ(effective_clock_time("01:59", spring), "01:59");
  EXPECT_EQ(effective_clock_time("02:30", autumn), "02:30");  // twice: counted once
  EXPECT_EQ(effective_clock_time("24:00", spring), std::nullopt);

  const auto every_day = [](const LocalMinute&) { return true; };
  EXPECT_EQ(next_local_time({13, 0}, kSat1200, every_day), kSat1200 + 3600);
  // The result is strictly later than the start: asked at exactly 12:00, it gives noon tomorrow.
  EXPECT_EQ(next_local_time({12, 0}, kSat1200, every_day), kSat1200 + 86400);
  // From Saturday, the first accepted day is Monday, two days on.
  EXPECT_EQ(next_local_time({12, 0}, kSat1200, [](const LocalMinute& day) { return day.weekday == 1; }),
            kSat1200 + 2 * 86400);
  EXPECT_EQ(next_local_time({12, 0}, kSat1200, [](const LocalMinute&) { return false; }), std::nullopt);
}

TEST(CivilDate, DaysForwardAndBackAcrossMonthsYearsAndLeapDays) {
  struct Case {
    CivilDate from;
    std::int64_t days;
    CivilDate to;
    // Counts from Monday as 0, unlike LocalMinute's weekday: a Saturday is 5 here and 6 there.
    int since_monday;  // of `to`
  };
  const std::vector<Case> cases = {
      {{2026, 1, 15}, 0, {2026, 1, 15}, 3},
      {{2026, 1, 1}, -1, {2025, 12, 31}, 2},
      {{2024, 2, 28}, 1, {2024, 2, 29}, 3},
      {{2024, 2, 29}, 1, {2024, 3, 1}, 4},
      {{2100, 2, 28}, 1, {2100, 3, 1}, 0},
      {{2000, 3, 1}, -1, {2000, 2, 29}, 1},
      {{2026, 3, 30}, -29, {2026, 3, 1}, 6},
      {{1970, 1, 1}, -1, {1969, 12, 31}, 2},
      {{2026, 1, 12}, -77, {2025, 10, 27}, 0},
      {{2026, 12, 31}, 366, {2028, 1, 1}, 5},
  };
  for (const auto& c : cases) {
    const auto got = add_days(c.from, c.days);
    // Comparing as text makes a failure show readable dates.
    EXPECT_EQ(date_text(got), date_text(c.to)) << date_text(c.from) << " + " << c.days;
    EXPECT_EQ(days_since_monday(got), c.since_monday) << date_text(got);
  }
}

TEST(CivilDate, TheFirstInstantOfALocalDay) {
  BerlinTime zone;
  EXPECT_EQ(date_text(local_date(1767221999)), "2025-12-31");  // 23:59:59 CET
  EXPECT_EQ(date_text(local_date(1767222000)), "2026-01-01");
  EXPECT_EQ(local_day_start({2026, 1, 1}), 1767222000);
  EXPECT_EQ(local_day_start({2026, 3, 29}), 1774738800) << "the change is at 02:00, midnight is plain";
  // The day after the autumn change starts at CET midnight, 23:00 UTC the evening before.
  EXPECT_EQ(local_day_start({2026, 10, 26}), 1792969200);
}

}  // namespace
}  // namespace orvane::base
