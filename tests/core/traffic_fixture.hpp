/*
 * Answers the quota code from public fields that a test sets, and keeps what that code does in
 * other fields for the test to read afterwards. Settings come from the test's overrides first and
 * from the declared defaults otherwise. Pausing takes ids out of the running set and starting puts
 * them in, so a later snapshot shows the effect of an earlier call. Log lines are gathered apart
 * from this, by one collector for the whole process, which a test empties before the step it wants
 * to look at.
 */
#pragma once
// The engine as the quotas and the statistics see it, over a real database in a temporary folder:
// a clock the test sets, settings it overrides, and the download operations a pause uses, recorded.

#include <time.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/quota/quota.hpp"
#include "core/settings/keys.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core::test {

// The instant of a local wall time in the current zone; one a change skips lands past the gap.
inline std::int64_t local(int y, int mo, int d, int h = 12, int mi = 0) {
  struct tm t {};
  // `tm` counts years from 1900 and months from 0, so January 2026 goes in as 126 and 0.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  // A negative value lets `mktime` work out whether daylight saving applies. With 0, a summer time
  // would be taken as standard time and land an hour off.
  t.tm_isdst = -1;
  return mktime(&t);
}

class FakeTraffic final : public TrafficHost {
 public:
  FakeTraffic() {
    auto opened = open_database(dir_.path() / "orvane.db");
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failed open is thrown.
    if (!opened) throw std::runtime_error(opened.error().display());
    db_ = std::move(*opened);
  }

  void with_database(const std::function<void(Database&)>& step) override { step(db_); }
  json::Value setting(std::string_view key) const override {
    if (auto it = settings_.find(std::string(key)); it != settings_.end()) return it->second;
    // A key with neither an override nor a default reads as null.
    return setting_default(key).value_or(nullptr);
  }
  void emit(proto::Event event) override { events.push_back(std::move(event)); }
  std::int64_t unix_seconds() const override { return now; }
  QuotaState& quota_state() override { return state; }
  bool metered() const override { return metered_now; }
  // A copy, in sorted order, so the caller can go through it while `pause` erases from the set.
  std::vector<std::string> running_snapshot() override { return {running.begin(), running.end()}; }
  proto::Result<void> pause(const std::vector<std::string>& ids) override {
    // The call is recorded as one group, including ids that are unknown here, so a test can tell
    // one call with two ids from two calls.
    paused_calls.push_back(ids);
    for (const auto& id : ids) {
      running.erase(id);
      if (auto it = downloads.find(id); it != downloads.end()) it->second.state = proto::DownloadState::Paused;
    }
    return {};
  }
  // Leaves the row in `downloads` as it is: after a pause and a start, the id is running while its
  // row still says Paused.
  proto::Result<void> start(const std::string& id) override {
    started.push_back(id);
    running.insert(id);
    return {};
  }
  proto::Result<proto::Download> get_download(std::string_view id) override {
    auto it = downloads.find(std::string(id));
    if (it == downloads.end()) return std::unexpected(proto::EngineError::not_found(std::string(id)));
    return it->second;
  }

  void set(std::string_view key, json::Value value) { settings_[std::string(key)] = std::move(value); }
  // A row of `quota_usage` as the speed loop would leave it.
  void usage_at(std::int64_t minute, std::int64_t bytes) {
    const std::array<BoundValue, 2> values{minute, bytes};
    auto done = execute(db_, "INSERT INTO quota_usage (minute, bytes) VALUES (?1, ?2)", values);
    // A failure here ends this helper but not the test that called it.
    ASSERT_TRUE(done) << done.error().display();
  }
  std::vector<proto::event::QuotaWarning> warnings() const {
    std::vector<proto::event::QuotaWarning> out;
    for (const auto& e : events) {
      if (auto w = std::get_if<proto::event::QuotaWarning>(&e)) out.push_back(*w);
    }
    return out;
  }
  Database& db() { return db_; }

  std::int64_t now = 1'768'478'400;  // 2026-01-15T12:00:00Z
  bool metered_now = false;
  QuotaState state;
  std::set<std::string> running;
  std::map<std::string, proto::Download> downloads;
  std::vector<std::vector<std::string>> paused_calls;
  std::vector<std::string> started;
  std::vector<proto::Event> events;

 private:
  // Declared before the database, so the folder exists first and is removed after the database has
  // closed.
  orvane::test::TempDir dir_{"orvane-traffic-"};
  Database db_;
  std::map<std::string, json::Value> settings_;
};

// The quota module's log lines since the last `take`.
class QuotaLog {
 public:
  static QuotaLog& get() {
    // The static pointer makes the sink register once, at the first call. Lines logged before that
    // are not collected, so call this before the step under test.
    static QuotaLog* log = [] {
      static QuotaLog l;
      orvane::log::add_sink([](const orvane::log::Record& r) {
        if (r.target != log_target::kQuota) return;
        // The lock is shared with `take`, so a line logged on another thread cannot touch the
        // vector while it is being swapped out.
        std::lock_guard lock(l.mutex_);
        l.lines_.push_back(orvane::log::render_fields(r.message, r.fields));
      });
      return &l;
    }();
    return *log;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace orvane::core::test
