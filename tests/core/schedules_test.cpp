#include <time.h>

#include "core/manager/schedule_time.hpp"
#include "tests/core/manager_fixture.hpp"
#include "tests/support/time_zone.hpp"

namespace orvane::core::test {
namespace {

using proto::EngineError;
using proto::Schedule;

// Berlin: CET/CEST, with the changes of 2026 on 29 March (02:00 -> 03:00) and 25 October
// (03:00 -> 02:00).
class BerlinTime : public orvane::test::ScopedTimeZone {
 public:
  BerlinTime() : ScopedTimeZone("Europe/Berlin") {}
};

constexpr std::int64_t kWed0159_30 = 1781049570;  // Wed 2026-06-10 01:59:30 CEST
constexpr std::int64_t kSat1200 = 1781344800;     // Sat 2026-06-13 12:00 CEST
constexpr std::int64_t kSpring0159 = 1774745940;  // Sun 2026-03-29 01:59 CET
constexpr std::int64_t kAutumn0159 = 1792886340;  // Sun 2026-10-25 01:59 CEST

class ScheduleTest : public ManagerTest {
 protected:
  // Reopens the manager with its wall clock at `unix_seconds`; no loops run, the test ticks.
  void at(std::int64_t unix_seconds) {
    close();
    unix_start_ms_ = unix_seconds * 1000;
    open();
    queue_ = *manager_->main_queue_id();
  }

  void schedule(Schedule s) {
    s.queue_id = queue_;
    auto set = manager_->set_schedule(s);
    ASSERT_TRUE(set) << set.error().display();
  }

  // Ticks every `step` for `span`; the Unix seconds of each "queue.state" with its `running`.
  std::vector<std::pair<std::int64_t, bool>> tick(std::chrono::seconds span, std::chrono::seconds step = 2s) {
    std::vector<std::pair<std::int64_t, bool>> fired;
    for (auto t = 0s; t < span; t += step) {
      auto checked = manager_->check_schedules();
      EXPECT_TRUE(checked) << checked.error().display();
      for (const auto& e : drain()) {
        if (auto s = std::get_if<proto::event::QueueState>(&e)) fired.emplace_back(timers_->unix_millis() / 1000, s->running);
      }
      timers_->advance(step);
    }
    return fired;
  }

  BerlinTime berlin_;
  std::int64_t queue_ = 0;
};

TEST_F(ScheduleTest, AnEdgeFiresOncePerMinuteAndAgainTheNextDay) {
  at(kWed0159_30);
  schedule({0, "02:00", "02:01", 127, std::nullopt, true});
  auto fired = tick(150s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::pair(kWed0159_30 + 30, true));
  EXPECT_EQ(fired[1], std::pair(kWed0159_30 + 90, false));
  timers_->advance(std::chrono::hours(24) - 150s);
  fired = tick(150s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::pair(kWed0159_30 + 86400 + 30, true));
}

TEST_F(ScheduleTest, WeekdaysAndOneDate) {
  struct Case {
    std::uint8_t mask;
    std::optional<std::string> once;
    bool fires;
  };
  const std::vector<Case> cases = {
      {62, std::nullopt, false},         // Monday to Friday, on a Saturday
      {64, std::nullopt, true},          // Saturday
      {0, "2026-06-13", true},           // the date, whatever the mask says
      {127, "2026-06-14", false},        // another date
  };
  for (const auto& c : cases) {
    at(kSat1200);
    schedule({0, "12:00", std::nullopt, c.mask, c.once, true});
    EXPECT_EQ(tick(60s).size(), c.fires ? 1u : 0u) << int(c.mask);
  }
}

TEST_F(ScheduleTest, EqualStartAndStopStartThenStopInOneTick) {
  at(kSat1200);
  schedule({0, "12:00", "12:00", 127, std::nullopt, true});
  const auto fired = tick(2s);
  EXPECT_EQ(fired, (std::vector<std::pair<std::int64_t, bool>>{{kSat1200, true}, {kSat1200, false}}));
}

TEST_F(ScheduleTest, ADisabledScheduleNeitherFiresNorArmsTheWakeTimer) {
  at(kSat1200);
  schedule({0, "12:00", std::nullopt, 127, std::nullopt, false});
  EXPECT_TRUE(tick(60s).empty());
  EXPECT_TRUE(power_->alarms().empty());
}

TEST_F(ScheduleTest, ATimeSkippedBySpringForwardFiresAtTheFirstMinuteAfterTheGap) {
  at(kSpring0159);
  schedule({0, "02:30", std::nullopt, 127, std::nullopt, true});
  const auto fired = tick(std::chrono::minutes(70), 20s);
  ASSERT_EQ(fired.size(), 1u);
  // 03:00 CEST is 01:00 UTC.
  EXPECT_EQ(fired[0].first / 60, 1774746000 / 60);
}

TEST_F(ScheduleTest, ATimeThatOccursTwiceInAutumnFiresOnce) {
  at(kAutumn0159);
  schedule({0, "02:30", std::nullopt, 127, std::nullopt, true});
  const auto fired = tick(std::chrono::minutes(130), 20s);
  ASSERT_EQ(fired.size(), 1u);
  // The first 02:30, in summer time: 00:30 UTC.
  EXPECT_EQ(fired[0].first / 60, 1792888200 / 60);
}

TEST_F(ScheduleTest, WakeTimerFollowsTheNextStartOnly) {
  at(kSat1200);
  schedule({0, "13:00", std::nullopt, 127, std::nullopt, true});
  tick(4s);
  // Armed once, 60 s before 13:00 CEST (11:00 UTC).
  EXPECT_EQ(power_->alarms(), (std::vector<std::optional<std::int64_t>>{kSat1200 + 3600 - 60}));
  schedule({0, "13:00", std::nullopt, 127, std::nullopt, false});
  tick(4s);
  EXPECT_EQ(power_->alarms().size(), 2u);
  EXPECT_EQ(power_->alarms().back(), std::nullopt);
}

TEST_F(ScheduleTest, SetChecksTimesAndDatesAndKeepsTheOldScheduleOnFailure) {
  at(kSat1200);
  const Schedule old{queue_, "02:00", std::nullopt, 127, std::nullopt, true};
  schedule(old);
  struct Case {
    std::optional<std::string> start, stop, once;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"24:00", std::nullopt, std::nullopt, "invalid time: 24:00"},
      {"7:30", std::nullopt, std::nullopt, "invalid time: 7:30"},
      {"07:60", std::nullopt, std::nullopt, "invalid time: 07:60"},
      {"07:5", std::nullopt, std::nullopt, "invalid time: 07:5"},
      {"+7:30", std::nullopt, std::nullopt, "invalid time: +7:30"},
      {"07:30", "7:45", std::nullopt, "invalid time: 7:45"},
      {std::nullopt, std::nullopt, "2026-02-30", "invalid date: 2026-02-30"},
      {std::nullopt, std::nullopt, "2026-2-03", "invalid date: 2026-2-03"},
      {std::nullopt, std::nullopt, "2026-13-01", "invalid date: 2026-13-01"},
  };
  for (const auto& c : cases) {
    auto refused = manager_->set_schedule({queue_, c.start, c.stop, 127, c.once, true});
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error(), EngineError::invalid(c.message));
  }
  EXPECT_EQ(*manager_->schedule(queue_), old);
  ASSERT_TRUE(manager_->set_schedule({queue_, "23:59", "00:00", 1, "2028-02-29", false}));
  EXPECT_EQ(*manager_->schedule(queue_), (Schedule{queue_, "23:59", "00:00", 1, "2028-02-29", false}));

  // A refused insert keeps the row it would have replaced.
  manager_->with_database([](Database& db) {
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON schedules BEGIN SELECT RAISE(ABORT, 'no'); END"));
  });
  EXPECT_EQ(manager_->set_schedule(old).error().kind(), proto::ErrorKind::Db);
  EXPECT_EQ(*manager_->schedule(queue_), (Schedule{queue_, "23:59", "00:00", 1, "2028-02-29", false}));
  EXPECT_EQ(manager_->set_schedule({999, "02:00", std::nullopt, 127, std::nullopt, true}).error().kind(),
            proto::ErrorKind::Db);
  EXPECT_EQ(*manager_->schedule(12345), std::nullopt);
}

TEST(NextScheduledStart, LocalDaysAndClockChanges) {
  BerlinTime berlin;
  struct Case {
    const char* what;
    std::int64_t now;
    Schedule schedule;
    std::optional<std::int64_t> next;
  };
  const std::vector<Case> cases = {
      {"later today", kSat1200, {1, "13:00", std::nullopt, 127, std::nullopt, true}, kSat1200 + 3600},
      {"now is not later", kSat1200, {1, "12:00", std::nullopt, 127, std::nullopt, true}, kSat1200 + 86400},
      {"weekdays from a Saturday", kSat1200, {1, "12:00", std::nullopt, 62, std::nullopt, true},
       kSat1200 + 2 * 86400},
      {"once, within eight days", kSat1200, {1, "12:00", std::nullopt, 0, "2026-06-20", true}, kSat1200 + 7 * 86400},
      {"once, too far", kSat1200, {1, "12:00", std::nullopt, 127, "2026-06-21", true}, std::nullopt},
      {"once, past", kSat1200, {1, "12:00", std::nullopt, 127, "2026-06-12", true}, std::nullopt},
      {"no start", kSat1200, {1, std::nullopt, "13:00", 127, std::nullopt, true}, std::nullopt},
      {"disabled", kSat1200, {1, "13:00", std::nullopt, 127, std::nullopt, false}, std::nullopt},
      {"no day", kSat1200, {1, "13:00", std::nullopt, 0, std::nullopt, true}, std::nullopt},
      // 02:30 does not exist on 29 March: the gap ends at 03:00 CEST (01:00 UTC).
      {"skipped", kSpring0159 - 3600 * 12, {1, "02:30", std::nullopt, 127, std::nullopt, true}, 1774746000},
      // 02:30 happens twice on 25 October: the earlier one (00:30 UTC).
      {"doubled", kAutumn0159 - 3600 * 12, {1, "02:30", std::nullopt, 127, std::nullopt, true}, 1792888200},
  };
  for (const auto& c : cases) EXPECT_EQ(next_scheduled_start({c.schedule}, c.now), c.next) << c.what;

  const std::vector<Schedule> both{{1, "14:00", std::nullopt, 127, std::nullopt, true},
                                   {2, "13:00", std::nullopt, 127, std::nullopt, true}};
  EXPECT_EQ(next_scheduled_start(both, kSat1200), kSat1200 + 3600);
  EXPECT_EQ(next_scheduled_start({}, kSat1200), std::nullopt);
}

}  // namespace
}  // namespace orvane::core::test
