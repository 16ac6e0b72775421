// Traffic quotas on a clock the test sets: the monthly period in real time zones (daylight-saving
// changes at 02:00 and at midnight), the per-minute usage, and the periodic check's warnings,
// pause and resume.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/quota/quota.hpp"
#include "tests/core/traffic_fixture.hpp"
#include "tests/support/time_zone.hpp"

namespace orvane::core {
namespace {

using test::FakeTraffic;
using test::local;
using test::QuotaLog;

TEST(QuotaPeriodStart, BeginsAtTheFirstInstantOfTheResetDay) {
  struct Case {
    std::int64_t now;
    std::uint64_t reset_day;
    std::int64_t start;  // Unix seconds, worked out independently of the zone code
    const char* why;
  };
  orvane::test::ScopedTimeZone berlin("Europe/Berlin");
  const std::vector<Case> cases = {
      {local(2026, 1, 14), 15, 1765753200, "the 14th: the 15th of last month (2025-12-15 00:00 CET)"},
      {local(2026, 1, 15, 0, 30), 15, 1768431600, "the 15th after midnight: that day"},
      {local(2026, 1, 3), 10, 1765321200, "3 January, day 10: 10 December of the year before"},
      {local(2026, 3, 30), 31, 1774652400, "day 31 counts as 28"},
      {local(2026, 3, 27), 31, 1772233200, "before the 28th: 28 February"},
      {local(2026, 4, 1, 0, 0), 0, 1774994400, "day 0 counts as 1; exactly at midnight, in summer time"},
      {local(2026, 10, 31), 1, 1790805600, "a summer-time start seen from winter time"},
      {local(2026, 11, 1), 1, 1793487600, "the first day after the change back"},
  };
  for (const auto& c : cases) EXPECT_EQ(quota_period_start(c.reset_day, c.now), c.start) << c.why;
}

TEST(QuotaPeriodStart, AMidnightTheClockSkipsOrRepeats) {
  struct Case {
    const char* zone;
    int y, mo, d;
    std::uint64_t reset_day;
    std::int64_t start;
    const char* why;
  };
  const std::vector<Case> cases = {
      // Santiago moves from 00:00 to 01:00 on 6 September 2026: the period starts at 01:00 -03,
      // not at the epoch (which would count two months of minutes as this month's).
      {"America/Santiago", 2026, 9, 6, 6, 1788667200, "skipped midnight, southern zone"},
      {"America/Santiago", 2026, 9, 20, 6, 1788667200, "later in that period"},
      // Its change back happens before midnight (23:00 twice on 4 April): midnight of the 5th is plain.
      {"America/Santiago", 2026, 4, 5, 5, 1775361600, "the day after the change back"},
      {"America/Havana", 2026, 3, 8, 8, 1772946000, "skipped midnight"},
      {"America/Havana", 2026, 11, 2, 1, 1793505600, "midnight twice: the earlier one"},
  };
  for (const auto& c : cases) {
    orvane::test::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(quota_period_start(c.reset_day, local(c.y, c.mo, c.d)), c.start) << c.zone << ": " << c.why;
  }
}

TEST(QuotaLimits, SettingsAreClampedToTheirRanges) {
  struct Case {
    std::uint64_t given;
    std::uint32_t hours;
    std::uint32_t day;
  };
  const std::vector<Case> cases = {{0, 1, 1}, {1, 1, 1}, {4, 4, 4}, {28, 28, 28}, {30, 30, 28}, {168, 168, 28}, {500, 168, 28}};
  for (const auto& c : cases) {
    EXPECT_EQ(quota_window_hours(c.given), c.hours) << c.given;
    EXPECT_EQ(quota_reset_day(c.given), c.day) << c.given;
  }
}

TEST(QuotaLimits, TheWarningShareIsComparedWithoutOverflow) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    std::uint64_t used, limit, percent;
    bool reached;
  };
  const std::vector<Case> cases = {
      {799, 1000, 80, false},
      {800, 1000, 80, true},
      {1000, 1000, 100, true},
      {999, 1000, 100, false},
      // 64-bit products wrap here and would never warn.
      {kMax, kMax, 80, true},
      {kMax / 100 * 80 + kMax % 100, kMax, 80, true},
      {kMax / 2, kMax, 80, false},
  };
  for (const auto& c : cases) EXPECT_EQ(quota_share_reached(c.used, c.limit, c.percent), c.reached) << c.used;
}

TEST(QuotaUsage, SecondsAddUpPerMinuteAndSumsStartAtTheMinuteOfTheMoment) {
  FakeTraffic host;
  host.now = 6000 * 60 + 10;
  record_quota_usage(host, 0);
  EXPECT_EQ(quota_used_since(host, 0), 0u);
  record_quota_usage(host, 1000);
  host.now += 30;
  record_quota_usage(host, 3000);
  host.now += 30;  // the next minute
  record_quota_usage(host, 5);
  EXPECT_EQ(quota_used_since(host, 0), 4005u);
  EXPECT_EQ(quota_used_since(host, 6000 * 60 + 59), 4005u) << "the minute that holds the moment counts whole";
  EXPECT_EQ(quota_used_since(host, 6001 * 60), 5u);
  EXPECT_EQ(quota_used_since(host, 6002 * 60), 0u);
}

class QuotaCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    QuotaLog::get().take();
    for (const auto* id : {"a", "b"}) {
      proto::Download d;
      d.id = id;
      d.state = proto::DownloadState::Downloading;
      host_.downloads[id] = d;
      host_.running.insert(id);
    }
  }
  // Bytes received in the current minute, then one check.
  void receive_and_check(std::uint64_t bytes) {
    record_quota_usage(host_, bytes);
    check_quota(host_);
  }

  orvane::test::ScopedTimeZone zone_{"Europe/Berlin"};
  FakeTraffic host_;
};

TEST_F(QuotaCheck, WarnsOnceAtTheThresholdPausesAtTheLimitAndResumesWhenRaised) {
  host_.set("speed.quota", 1000);
  receive_and_check(799);
  EXPECT_TRUE(host_.warnings().empty());
  EXPECT_FALSE(host_.state.paused());

  receive_and_check(1);
  ASSERT_EQ(host_.warnings().size(), 1u);
  EXPECT_EQ(host_.warnings()[0], (proto::event::QuotaWarning{800, 1000, "monthly"}));
  receive_and_check(100);
  EXPECT_EQ(host_.warnings().size(), 1u) << "not repeated at 900";
  EXPECT_TRUE(host_.paused_calls.empty());

  receive_and_check(100);
  EXPECT_TRUE(host_.state.paused());
  ASSERT_EQ(host_.paused_calls.size(), 1u);
  EXPECT_EQ(host_.paused_calls[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(QuotaLog::get().take(), (std::vector<std::string>{"data quota reached; pausing downloads count=2"}));
  EXPECT_TRUE(quota_info(host_).paused);

  // Still reached: nothing more happens, a download started by hand keeps running.
  host_.running.insert("c");
  check_quota(host_);
  EXPECT_EQ(host_.paused_calls.size(), 1u);

  host_.set("speed.quota", 2000);
  check_quota(host_);
  EXPECT_FALSE(host_.state.paused());
  EXPECT_EQ(host_.started, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(QuotaLog::get().take(), (std::vector<std::string>{"data quota available again; resuming count=2"}));
  check_quota(host_);
  EXPECT_EQ(host_.started.size(), 2u) << "the held list is emptied by the resume";
}

TEST_F(QuotaCheck, TheWindowWarnsAtMostOncePerClockHour) {
  host_.set("speed.quota_window", 1000);
  host_.now = 1'768'478'400;  // on the hour
  receive_and_check(900);
  host_.now += 1800;
  check_quota(host_);
  EXPECT_EQ(host_.warnings().size(), 1u);
  host_.now += 1800;  // the next hour, the bytes still inside the four-hour window
  check_quota(host_);
  ASSERT_EQ(host_.warnings().size(), 2u);
  EXPECT_EQ(host_.warnings()[1], (proto::event::QuotaWarning{900, 1000, "window"}));
  EXPECT_FALSE(host_.state.paused());
  host_.now += 4 * 3600;  // out of the window
  check_quota(host_);
  EXPECT_EQ(host_.warnings().size(), 2u);
  EXPECT_EQ(quota_info(host_).window_used, 0u);
}

TEST_F(QuotaCheck, EitherLimitPausesAndBothMustBeBelowToResume) {
  host_.set("speed.quota", 10'000);
  host_.set("speed.quota_window", 1000);
  host_.set("speed.quota_warn_pct", 100);
  receive_and_check(1000);
  EXPECT_TRUE(host_.state.paused()) << "the window alone is reached";
  host_.set("speed.quota", 1000);
  host_.set("speed.quota_window", 5000);
  check_quota(host_);
  EXPECT_TRUE(host_.state.paused()) << "now the month is";
  EXPECT_TRUE(host_.started.empty());
  host_.set("speed.quota", 5000);
  check_quota(host_);
  EXPECT_FALSE(host_.state.paused());
  EXPECT_EQ(host_.started.size(), 2u);
}

TEST_F(QuotaCheck, ANewMonthlyPeriodResumesTheHeldDownloads) {
  host_.set("speed.quota", 1000);
  host_.set("speed.quota_reset_day", 15);
  host_.now = local(2026, 2, 14, 23, 58);
  receive_and_check(1000);
  ASSERT_TRUE(host_.state.paused());
  EXPECT_EQ(quota_info(host_).monthly_used, 1000u);
  host_.now = local(2026, 2, 15, 0, 0);
  check_quota(host_);
  EXPECT_EQ(quota_info(host_).monthly_used, 0u);
  EXPECT_FALSE(host_.state.paused());
  EXPECT_EQ(host_.started, (std::vector<std::string>{"a", "b"}));
  // The new period warns again.
  receive_and_check(900);
  EXPECT_EQ(host_.warnings().size(), 2u);
}

TEST_F(QuotaCheck, AMeteredConnectionPausesOnlyWhileTheSettingIsOn) {
  host_.metered_now = true;
  check_quota(host_);
  EXPECT_FALSE(host_.state.paused()) << "off by default";

  host_.set("speed.pause_on_metered", true);
  check_quota(host_);
  EXPECT_TRUE(host_.state.paused());
  EXPECT_EQ(host_.paused_calls.size(), 1u);
  EXPECT_EQ(QuotaLog::get().take(), (std::vector<std::string>{"data quota reached; pausing downloads count=2"}));
  host_.metered_now = false;
  check_quota(host_);
  EXPECT_FALSE(host_.state.paused());
  EXPECT_EQ(host_.started.size(), 2u);

  // With the limit reached the connection is not asked: unmetered stays paused.
  host_.set("speed.quota", 100);
  receive_and_check(100);
  EXPECT_TRUE(host_.state.paused());
  check_quota(host_);
  EXPECT_TRUE(host_.state.paused());
}

TEST_F(QuotaCheck, NoLimitClearsAPauseLeftSet) {
  host_.state.swap_paused(true);
  check_quota(host_);
  EXPECT_FALSE(host_.state.paused());
  EXPECT_TRUE(host_.warnings().empty());
}

TEST_F(QuotaCheck, ResumingSkipsCompletedDownloadsAndGoesOnPastOneThatFails) {
  host_.set("speed.quota", 1000);
  proto::Download c;
  c.id = "c";
  c.state = proto::DownloadState::Downloading;
  host_.downloads["c"] = c;
  host_.running.insert("c");
  receive_and_check(1000);
  ASSERT_TRUE(host_.state.paused());
  host_.downloads.erase("a");                                    // removed during the pause
  host_.downloads["b"].state = proto::DownloadState::Completed;  // started by hand and finished
  host_.set("speed.quota", 0);
  check_quota(host_);
  EXPECT_EQ(host_.started, (std::vector<std::string>{"c"}));
  const auto lines = QuotaLog::get().take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("a held download could not be resumed", 0), 0u) << lines[2];
}

TEST_F(QuotaCheck, MinutesOlderThanSixtyTwoDaysAreDropped) {
  const std::int64_t edge = (host_.now - kQuotaKeepSeconds) / 60;
  host_.usage_at(edge - 1, 7);
  host_.usage_at(edge, 11);
  check_quota(host_);
  EXPECT_EQ(quota_used_since(host_, 0), 11u);
}

TEST_F(QuotaCheck, TheStatusFollowsTheSettings) {
  record_quota_usage(host_, 300);
  auto info = quota_info(host_);
  EXPECT_EQ(info, (proto::QuotaInfo{300, std::nullopt, 300, std::nullopt, 4, false}));
  host_.set("speed.quota", 5000);
  host_.set("speed.quota_window", 700);
  host_.set("speed.quota_window_hours", 2);
  info = quota_info(host_);
  EXPECT_EQ(info, (proto::QuotaInfo{300, 5000, 300, 700, 2, false}));
  host_.set("speed.quota", "lots");  // not an unsigned integer: no limit
  EXPECT_EQ(quota_info(host_).monthly_limit, std::nullopt);
}

}  // namespace
}  // namespace orvane::core
