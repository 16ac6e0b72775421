// Traffic statistics on a clock the test sets: the buckets of each period in real time zones, the
// seconds of traffic and the finished files that feed the two tables, and the report built from them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/stats/stats.hpp"
#include "tests/core/traffic_fixture.hpp"
#include "tests/support/time_zone.hpp"

namespace orvane::core {
namespace {

using proto::StatsPeriod;
using test::FakeTraffic;
using test::local;

// A period is a fixed number of buckets ending with the one that holds the given moment: 30 days,
// 12 weeks or 12 months, each named by its first day. Asked on 2026-01-10, the daily list begins
// 29 days earlier, on 2025-12-12. Asked on Sunday 2026-01-18, the newest week is still the one of
// Monday 2026-01-12.
TEST(StatsBuckets, StartOnLocalDaysMondaysAndFirstsOfTheMonth) {
  struct Case {
    const char* zone;
    StatsPeriod period;
    int y, mo, d, h, mi;
    const char* oldest;
    const char* newest;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"Europe/Berlin", StatsPeriod::Daily, 2026, 1, 10, 12, 0, "2025-12-12", "2026-01-10", "across the year end"},
      {"Europe/Berlin", StatsPeriod::Daily, 2026, 3, 30, 0, 30, "2026-03-01", "2026-03-30", "just after midnight, the day after the change"},
      {"Europe/Berlin", StatsPeriod::Daily, 2026, 10, 25, 23, 59, "2026-09-26", "2026-10-25", "the long day of the change back"},
      {"Europe/Berlin", StatsPeriod::Weekly, 2026, 1, 12, 0, 0, "2025-10-27", "2026-01-12", "asked on a Monday"},
      {"Europe/Berlin", StatsPeriod::Weekly, 2026, 1, 18, 23, 59, "2025-10-27", "2026-01-12", "asked on a Sunday"},
      {"Europe/Berlin", StatsPeriod::Monthly, 2026, 1, 15, 12, 0, "2025-02-01", "2026-01-01", "January"},
      {"Europe/Berlin", StatsPeriod::Monthly, 2026, 12, 31, 23, 0, "2026-01-01", "2026-12-01", "December"},
      {"America/Santiago", StatsPeriod::Daily, 2026, 9, 6, 1, 0, "2026-08-08", "2026-09-06", "the first instant of a day without midnight"},
      {"America/Santiago", StatsPeriod::Weekly, 2026, 9, 6, 12, 0, "2026-06-15", "2026-08-31", "a Sunday of the change"},
      {"America/Santiago", StatsPeriod::Monthly, 2026, 1, 1, 0, 0, "2025-02-01", "2026-01-01", "New Year's midnight in summer time"},
  };
  for (const auto& c : cases) {
    // Neither call below takes a zone, so the case's zone has to be in force before the local time
    // is built and the buckets are derived from it.
    orvane::test::ScopedTimeZone zone(c.zone);
    const auto starts = stats_bucket_starts(c.period, local(c.y, c.mo, c.d, c.h, c.mi));
    // The size is asserted, not merely expected, because front() and back() must not run on an
    // empty vector.
    ASSERT_EQ(starts.size(), c.period == StatsPeriod::Daily ? 30u : 12u) << c.why;
    EXPECT_EQ(starts.front(), c.oldest) << c.zone << ": " << c.why;
    EXPECT_EQ(starts.back(), c.newest) << c.zone << ": " << c.why;
    // The starts are text, yet zero-padded year-month-day strings sort in the order of their
    // dates.
    EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end())) << c.why;
  }
}

// Days around a clock change last 23 or 25 hours, so stepping back by 86,400 seconds could skip or
// repeat a date. The list asked for on April 10 starts on March 12, which puts March 30 at index
// 18, right after the short day that must appear once.
TEST(StatsBuckets, DaysAreConsecutiveAcrossBothChanges) {
  orvane::test::ScopedTimeZone zone("Europe/Berlin");
  const auto spring = stats_bucket_starts(StatsPeriod::Daily, local(2026, 4, 10));
  EXPECT_EQ(std::count(spring.begin(), spring.end(), "2026-03-29"), 1);
  EXPECT_EQ(spring[18], "2026-03-30");
  // November 2 is a Monday and so opens the newest week. The step from October 26 back to October
  // 19 crosses the long Sunday.
  const auto autumn = stats_bucket_starts(StatsPeriod::Weekly, local(2026, 11, 2));
  EXPECT_EQ(autumn[10], "2026-10-26");
  EXPECT_EQ(autumn[11], "2026-11-02");
}

TEST(StatsHostKey, DropsLeadingWwwAndLowersAsciiLetters) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://www.Example.COM/file.zip", "example.com"},
      {"http://www.www.example.com:8080/a", "example.com"},
      {"http://wwwexample.com/", "wwwexample.com"},
      {"http://cdn.www.example.com/", "cdn.www.example.com"},
      {"magnet:?xt=urn:btih:abc", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(stats_host_key(url), key) << url;
}

class StatsTables : public ::testing::Test {
 protected:
  // Reads the first column of the first row, so a query over several rows sees just one of them. A
  // failed ASSERT leaves the lambda, not this function, and the caller then gets -1, a value no
  // real count has.
  std::int64_t count(const std::string& sql) {
    std::int64_t n = -1;
    host_.with_database([&](Database& db) {
      auto st = db.prepare(sql);
      ASSERT_TRUE(st);
      auto row = st->step();
      ASSERT_TRUE(row && *row);
      n = st->column_int64(0).value_or(-1);
    });
    return n;
  }
  std::int64_t category_id(const std::string& name) {
    return count("SELECT id FROM categories WHERE name='" + name + "'");
  }
  // Stores the download before counting it, since count_finished_file is given just the id and
  // finds the rest through the host. An id that was never stored is tested by calling that
  // function directly.
  void finished(const std::string& id, const std::string& url, std::optional<std::uint64_t> size,
                std::uint64_t downloaded, std::optional<std::int64_t> category) {
    proto::Download d;
    d.id = id;
    d.url = url;
    d.size = size;
    d.downloaded = downloaded;
    d.category_id = category;
    host_.downloads[id] = d;
    count_finished_file(host_, id);
  }
  proto::StatsReport report(StatsPeriod period) {
    auto r = stats_report(host_, period);
    // The message is evaluated only when the expectation fails, so error() is never asked of a
    // successful result. After a failure the caller gets an empty report, which is why tests check
    // a size before they index.
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : proto::StatsReport{};
  }

  // Declared before host_ because members are built in this order and destroyed in reverse: the
  // zone is in force for the host's whole life.
  orvane::test::ScopedTimeZone zone_{"Europe/Berlin"};
  FakeTraffic host_;
};

TEST_F(StatsTables, SecondsOfTrafficFeedTheDayAndItsSpeed) {
  add_stats_bytes(host_, 0);
  EXPECT_EQ(count("SELECT count(*) FROM stats_daily"), 0) << "a quiet second makes no row";
  // Each call with bytes stands for one active second, so 1000 and 3000 add up to 4000 bytes over
  // 2 seconds, an average of 2000.
  add_stats_bytes(host_, 1000);
  add_stats_bytes(host_, 3000);
  EXPECT_EQ(count("SELECT bytes FROM stats_daily"), 4000);
  EXPECT_EQ(count("SELECT active_secs FROM stats_daily"), 2);
  host_.now += 86'400;
  add_stats_bytes(host_, 600);

  const auto r = report(StatsPeriod::Daily);
  ASSERT_EQ(r.buckets.size(), 30u);
  // The fields are the bucket's first day, its bytes, its finished files and its average speed.
  // Days without a row still get a bucket, filled with zeros.
  EXPECT_EQ(r.buckets[28], (proto::StatsBucket{"2026-01-15", 4000, 0, 2000}));
  EXPECT_EQ(r.buckets[29], (proto::StatsBucket{"2026-01-16", 600, 0, 600}));
  EXPECT_EQ(r.buckets[0], (proto::StatsBucket{"2025-12-18", 0, 0, 0}));
  EXPECT_EQ(r.total_bytes, 4600u);
  // 4600 / 3 gives 1533, while the mean of the two bucket speeds would be 1300.
  EXPECT_EQ(r.avg_speed, 4600u / 3) << "the total over all active seconds, not the mean of the buckets";
}

// One file can count in up to three places: the day, its host and its category. The host sum is
// 5000 + 1234 + 1 = 6235, where the file of unknown size adds its downloaded bytes. The magnet
// links have no host key, and the id 999,999 matches no category, yet those files still count for
// the day.
TEST_F(StatsTables, AFinishedFileCountsUnderItsHostAndCategory) {
  const auto documents = category_id("documents");
  ASSERT_GT(documents, 0);
  finished("a", "https://www.Example.com/report.pdf", 5000, 5000, documents);
  finished("b", "https://example.com/unknown-size", std::nullopt, 1234, std::nullopt);
  finished("c", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", 7000, 7000, documents);
  finished("d", "magnet:?xt=urn:btih:1123456789abcdef0123456789abcdef01234567", 10, 10, std::nullopt);
  finished("e", "https://example.com/x", 1, 1, 999'999);  // a category removed since
  // An id the host does not know adds nothing, so the day stays at five files.
  count_finished_file(host_, "missing");

  EXPECT_EQ(count("SELECT files FROM stats_daily"), 5);
  EXPECT_EQ(count("SELECT bytes FROM stats_daily"), 0) << "sizes of files are not traffic";
  const auto r = report(StatsPeriod::Monthly);
  EXPECT_EQ(r.total_files, 5u);
  EXPECT_EQ(r.hosts, (std::vector<proto::StatsKey>{{"example.com", 6235, 3}}));
  EXPECT_EQ(r.categories, (std::vector<proto::StatsKey>{{"documents", 12'000, 2}}));
}

TEST_F(StatsTables, TheCompletionsWriteSharesTheCountersCommit) {
  proto::Download d;
  d.id = "a";
  d.url = "https://example.com/f";
  d.size = 10;
  host_.downloads["a"] = d;
  struct Case {
    std::string id;
    bool also_fails;
    std::int64_t files_after;
  };
  // A failing write of its own fails the call; the counters of a file that is there still count.
  const std::vector<Case> cases{{"a", false, 1}, {"missing", false, 1}, {"a", true, 2}};
  // The cases share one database, so files_after is a running total: the first adds one, the
  // unknown id none, and the refused write still one more.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.also_fails ? ", failing" : ""));
    // Reset for each case, so that a true value proves the callback ran this time, even for the
    // unknown id.
    bool in_transaction = false;
    auto done = count_finished_file(host_, c.id, [&](Database& db) -> proto::Result<void> {
      in_transaction = db.in_transaction();
      if (c.also_fails) return std::unexpected(proto::EngineError::db("refused"));
      return {};
    });
    EXPECT_TRUE(in_transaction);
    EXPECT_EQ(done.has_value(), !c.also_fails);
    EXPECT_EQ(count("SELECT files FROM stats_daily"), c.files_after);
  }
}

TEST_F(StatsTables, TheTenBiggestHostsInOrderAndEveryCategory) {
  for (int i = 0; i < 12; ++i) {
    // Hosts h0..h11 with sizes 100..1200, two of them equal.
    const std::uint64_t size = i == 11 ? 1000 : 100 * static_cast<std::uint64_t>(i + 1);
    finished("f" + std::to_string(i), "https://h" + std::to_string(i) + ".test/f", size, size, std::nullopt);
  }
  const auto r = report(StatsPeriod::Weekly);
  ASSERT_EQ(r.hosts.size(), 10u);
  EXPECT_EQ(r.hosts[0], (proto::StatsKey{"h10.test", 1100, 1}));
  // '1' sorts before '9', so h11.test precedes h9.test although its number is larger.
  EXPECT_EQ(r.hosts[1], (proto::StatsKey{"h11.test", 1000, 1})) << "equal bytes: in byte order of the names";
  EXPECT_EQ(r.hosts[2], (proto::StatsKey{"h9.test", 1000, 1}));
  // The ten places go to h10, h11 and h9 down to h2 with 300 bytes; h1 and h0 fall off the list.
  EXPECT_EQ(r.hosts[9].key, "h2.test");
  EXPECT_TRUE(r.categories.empty());
}

// Today is 2026-01-15, so the daily period opens on 2025-12-17 and the rows of the day before are
// left out, the host's included. Negative counts read as zero: the total is 200 + 50 = 250, not
// 245, and neg.test stays listed with zeros.
TEST_F(StatsTables, RowsOutsideThePeriodAndAfterTodayAndNegativeCounts) {
  host_.with_database([&](Database& db) {
    auto done = db.exec(
        "INSERT INTO stats_daily (day, bytes, files, active_secs) VALUES "
        "('2025-12-16', 111, 1, 1), ('2025-12-17', 200, 2, 2), ('2026-02-01', 50, 1, 1), ('2026-01-10', -5, -1, -3);"
        "INSERT INTO stats_breakdown (day, kind, key, bytes, files) VALUES "
        "('2025-12-16', 'host', 'old.test', 9, 1), ('2026-01-10', 'host', 'neg.test', -9, -1)");
    ASSERT_TRUE(done) << done.error().display();
  });
  const auto r = report(StatsPeriod::Daily);
  EXPECT_EQ(r.buckets.front(), (proto::StatsBucket{"2025-12-17", 200, 2, 100}));
  EXPECT_EQ(r.buckets.back(), (proto::StatsBucket{"2026-01-15", 50, 1, 50})) << "a day after today lands in the newest";
  EXPECT_EQ(r.total_bytes, 250u);
  EXPECT_EQ(r.hosts, (std::vector<proto::StatsKey>{{"neg.test", 0, 0}}));
}

TEST_F(StatsTables, ThePeriodsGroupTheSameDays) {
  host_.with_database([&](Database& db) {
    auto done = db.exec(
        "INSERT INTO stats_daily (day, bytes, files, active_secs) VALUES "
        "('2026-01-11', 10, 1, 1), ('2026-01-12', 20, 1, 1), ('2026-01-15', 40, 1, 4), ('2025-02-01', 7, 0, 7), ('2025-01-31', 1000, 9, 1)");
    ASSERT_TRUE(done) << done.error().display();
  });
  const auto weekly = report(StatsPeriod::Weekly);
  // Monday the 12th and Thursday the 15th share a week: 60 bytes over 1 + 4 active seconds make
  // 12. Sunday the 11th belongs to the week before.
  EXPECT_EQ(weekly.buckets[11], (proto::StatsBucket{"2026-01-12", 60, 2, 12}));
  EXPECT_EQ(weekly.buckets[10], (proto::StatsBucket{"2026-01-05", 10, 1, 10}));
  const auto monthly = report(StatsPeriod::Monthly);
  // All three January days fall together here: 70 bytes over 6 seconds, rounded down to 11.
  EXPECT_EQ(monthly.buckets[11], (proto::StatsBucket{"2026-01-01", 70, 3, 11}));
  EXPECT_EQ(monthly.buckets[0], (proto::StatsBucket{"2025-02-01", 7, 0, 1}));
  // 70 + 7: the row of 2025-01-31 lies one day before the oldest month and adds nothing.
  EXPECT_EQ(monthly.total_bytes, 77u);
  EXPECT_EQ(monthly.quota, quota_info(host_));
}

}  // namespace
}  // namespace orvane::core
