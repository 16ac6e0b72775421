// Sync checks: the comparison of validators, the interval setting, and passes over downloads of a
// manager whose probe a test sets.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/manager/sync_pass.hpp"
#include "core/settings/keys.hpp"
#include "core/sync/sync.hpp"
#include "tests/core/manager_fixture.hpp"
#include "tests/support/run_coro.hpp"

namespace orvane::core::test {
namespace {

using orvane::test::run_coro;

ProbeResult fresh(std::optional<std::string> etag, std::optional<std::string> modified, std::optional<std::uint64_t> size) {
  ProbeResult r;
  r.etag = std::move(etag);
  r.last_modified = std::move(modified);
  r.size = size;
  return r;
}

TEST(SyncCompare, OnlyValidatorsKnownOnBothSidesCount) {
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  // A validator counts only when both sides have it. One difference among those means Changed,
  // even beside a match: equal etags with sizes 100 and 101 are Changed. If none can be compared
  // the outcome is NothingToCompare, as with an etag on one side and a date and size on the other.
  // Etags are compared byte for byte, quotes included, once every leading W/ is removed, so
  // W/W/"a" equals "a" in quotes.
  const struct {
    std::string_view what;
    SyncRow stored;
    ProbeResult fresh;
    SyncComparison outcome;
  } cases[] = {
      {"same etag", {"d", "\"a\"", {}, {}, {}}, fresh("\"a\"", {}, {}), SyncComparison::Unchanged},
      {"weak marker ignored", {"d", "W/\"a\"", {}, {}, {}}, fresh("\"a\"", {}, {}), SyncComparison::Unchanged},
      {"weak on the fresh side", {"d", "\"a\"", {}, {}, {}}, fresh("W/W/\"a\"", {}, {}), SyncComparison::Unchanged},
      {"quotes matter", {"d", "\"a\"", {}, {}, {}}, fresh("a", {}, {}), SyncComparison::Changed},
      {"case matters", {"d", "\"a\"", {}, {}, {}}, fresh("\"A\"", {}, {}), SyncComparison::Changed},
      {"etag gone, same size", {"d", "\"a\"", {}, 100, {}}, fresh({}, {}, 100), SyncComparison::Unchanged},
      {"size grew, etags equal", {"d", "\"a\"", {}, 100, {}}, fresh("\"a\"", {}, 101), SyncComparison::Changed},
      {"date differs", {"d", {}, date, {}, {}}, fresh({}, "Thu, 22 Oct 2015 07:28:00 GMT", {}), SyncComparison::Changed},
      {"date equal", {"d", {}, date, {}, {}}, fresh({}, date, {}), SyncComparison::Unchanged},
      {"nothing on both sides", {"d", "\"a\"", {}, {}, {}}, fresh({}, date, 5), SyncComparison::NothingToCompare},
      {"nothing at all", {"d", {}, {}, {}, {}}, fresh({}, {}, {}), SyncComparison::NothingToCompare},
  };
  for (const auto& c : cases) EXPECT_EQ(validators_match(c.stored, c.fresh), c.outcome) << c.what;
}

TEST(SyncCompare, IntervalHoursAreWholeNumbersElseADay) {
  // Zero hours is raised to one, so a pass cannot find every row due at once, and no value means
  // 24 hours. Huge values stop at the largest whole number of hours whose milliseconds fit in a
  // signed 64-bit integer, so the multiplication does not overflow.
  const struct {
    std::optional<std::uint64_t> hours;
    std::int64_t ms;
  } cases[] = {
      {0, 3'600'000}, {1, 3'600'000}, {48, 48 * 3'600'000LL}, {std::nullopt, 24 * 3'600'000LL},
      {UINT64_MAX, (INT64_MAX / 3'600'000) * 3'600'000},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_interval_ms(c.hours), c.ms);
}

class SyncPass : public ManagerTest {
 protected:
  // A completed download marked for sync with the given validators and last check.
  void completed(const std::string& id, std::optional<std::int64_t> synced_at, std::string validators = "etag='\"v1\"'") {
    insert({.id = id, .filename = id + ".bin", .state = "completed"});
    // The validators are a piece of SQL placed in the update, hence the single quotes around an
    // etag that carries its own double quotes. Without a last check, synced_at is left as the
    // insert made it.
    update(id, "sync=1, " + validators + (synced_at ? ", synced_at=" + std::to_string(*synced_at) : ""));
  }
  void pass(std::optional<std::vector<std::string>> ids = std::nullopt) {
    // The arguments are taken by value so that they live in the coroutine's own frame while it is
    // suspended.
    auto whole = [](std::shared_ptr<Manager> m, std::optional<std::vector<std::string>> ids) -> asio::awaitable<bool> {
      co_await run_sync_check(std::move(m), std::move(ids));
      co_return true;
    };
    run_coro(io_, whole(manager_, std::move(ids)));
  }
  // Empty for a NULL column, but also for an absent row or a failed query, so an empty result
  // alone does not prove that the row exists.
  std::optional<std::int64_t> synced_at(const std::string& id) {
    return manager_->with_database([&](Database& db) -> std::optional<std::int64_t> {
      auto stmt = db.prepare("SELECT synced_at FROM downloads WHERE id=?1");
      if (!stmt || !stmt->bind_text(1, id) || !stmt->step().value_or(false)) return std::nullopt;
      return stmt->column_optional_int64(0).value_or(std::nullopt);
    });
  }
  // Read from the test's timers. The exact comparisons below need this clock to stand still
  // between a pass and its check.
  std::int64_t now() { return timers_->unix_millis(); }
};

TEST_F(SyncPass, DueRowsAreThoseNeverCheckedOrOlderThanTheInterval) {
  set(keys::kSyncIntervalHours.name, 2);
  // The same etag as the stored one, so a checked row is stamped and not downloaded again.
  runner_->set_probe(fresh("\"v1\"", {}, {}));
  completed("never", std::nullopt);
  // With an interval of two hours, three hours ago is due and one hour ago is not. Together with
  // the row never checked that makes two probes.
  completed("old", now() - 3 * 3'600'000);
  completed("recent", now() - 3'600'000);
  insert({.id = "unmarked", .filename = "u.bin", .state = "completed"});
  insert({.id = "paused", .filename = "p.bin", .state = "paused"});
  // Marked for sync but not completed, so the pass must leave it alone; the row before it is
  // completed but not marked.
  update("paused", "sync=1");
  pass();
  EXPECT_EQ(runner_->probes(), 2);
  EXPECT_EQ(synced_at("never"), now());
  EXPECT_EQ(synced_at("old"), now());
  EXPECT_EQ(synced_at("recent"), now() - 3'600'000);
  EXPECT_EQ(synced_at("unmarked"), std::nullopt);
  EXPECT_EQ(synced_at("paused"), std::nullopt);
}

TEST_F(SyncPass, GivenIdsAreCheckedWhenDueOrNotAndOthersAreIgnored) {
  runner_->set_probe(fresh("\"v1\"", {}, {}));
  // A minute is below even the shortest interval of one hour, so only naming the row gets it
  // checked.
  completed("a", now() - 60'000);
  completed("b", now() - 60'000);
  pass(std::vector<std::string>{"a", "nope"});
  EXPECT_EQ(runner_->probes(), 1);
  EXPECT_EQ(synced_at("a"), now());
  EXPECT_EQ(synced_at("b"), now() - 60'000);
  // An empty list is not the same as no list: without a list the pass takes all due rows, with an
  // empty one it takes none. The probe count is cumulative and so stays at 1.
  pass(std::vector<std::string>{});
  EXPECT_EQ(runner_->probes(), 1) << "an empty list checks nothing";
}

TEST_F(SyncPass, AChangedFileIsDownloadedAgainAndAFailedProbeStillStamps) {
  completed("changed", std::nullopt);
  runner_->set_probe(fresh("\"v2\"", {}, {}));
  pass();
  EXPECT_EQ(synced_at("changed"), now());
  // Only leaving Completed is required here, not a particular next state.
  EXPECT_NE(row("changed").state, proto::DownloadState::Completed);
  const auto events = drain();
  EXPECT_FALSE(announced_states(events, "changed").empty());

  completed("gone", std::nullopt);
  runner_->set_probe({}, proto::EngineError::status(404));
  // A failed probe is stamped like a successful one, so the row is not due again at once, and the
  // finished download keeps its state. Naming the id keeps the first row out of this pass.
  pass(std::vector<std::string>{"gone"});
  EXPECT_EQ(synced_at("gone"), now());
  EXPECT_EQ(row("gone").state, proto::DownloadState::Completed);
}

}  // namespace
}  // namespace orvane::core::test
