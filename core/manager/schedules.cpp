// Schedules: reading and replacing a queue's schedule, and the tick that fires this minute's edges
// and keeps the wake timer on the next start.

#include "core/db/rows.hpp"
#include "core/db/table_memo.hpp"
#include "core/db/transaction.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/parts.hpp"
#include "core/manager/schedule_time.hpp"

namespace orvane::core {
namespace {

// A missing text is bound as a null, so a schedule without a stop time, say, is stored with that
// column empty.
BoundValue optional_text(const std::optional<std::string>& v) {
  if (v) return *v;
  return nullptr;
}

// Columns: queue_id, start_time, stop_time, days_mask, once_date[, enabled].
proto::Result<proto::Schedule> schedule_from_row(const Statement& row, bool with_enabled) {
  proto::Schedule s;
  auto queue = row.column_int64(0);
  if (!queue) return std::unexpected(queue.error());
  auto start = row.column_optional_text(1);
  if (!start) return std::unexpected(start.error());
  auto stop = row.column_optional_text(2);
  if (!stop) return std::unexpected(stop.error());
  auto mask = row.column_int64(3);
  if (!mask) return std::unexpected(mask.error());
  auto once = row.column_optional_text(4);
  if (!once) return std::unexpected(once.error());
  s.queue_id = *queue;
  s.start_time = std::move(*start);
  s.stop_time = std::move(*stop);
  // Only the low eight bits are kept. Going through unsigned first gives a negative column value a
  // defined result as well: -1 becomes 255.
  s.days_mask = static_cast<std::uint8_t>(static_cast<std::uint64_t>(*mask) & 0xff);
  s.once_date = std::move(*once);
  // The tick's query does not select the sixth column, so column 5 may be read only when the
  // caller asked for it. Otherwise `enabled` keeps the struct's default, which
  // next_scheduled_start then tests.
  if (with_enabled) {
    auto enabled = row.column_int64(5);
    if (!enabled) return std::unexpected(enabled.error());
    s.enabled = *enabled != 0;
  }
  return s;
}

}  // namespace

proto::Result<std::optional<proto::Schedule>> ManagerCore::schedule(std::int64_t queue_id) {
  const std::array<BoundValue, 1> values{queue_id};
  return with_database([&](Database& db) -> proto::Result<std::optional<proto::Schedule>> {
    auto st = db.prepare(
        "SELECT queue_id, start_time, stop_time, days_mask, once_date, enabled FROM schedules WHERE queue_id=?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(values); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // A queue without a schedule is a normal answer, an empty optional, and not an error.
    if (!*row) return std::optional<proto::Schedule>{};
    auto s = schedule_from_row(*st, true);
    if (!s) return std::unexpected(s.error());
    return std::optional(std::move(*s));
  });
}

proto::Result<void> ManagerCore::set_schedule(const proto::Schedule& s) {
  // Only the two-digit form ever matches the tick's clock text, so only that form is taken.
  for (const auto& time : {s.start_time, s.stop_time}) {
    // Both times are checked before the database is touched. A missing one is allowed:
    // check_schedules skips that edge.
    if (time && !base::parse_clock_time(*time)) return std::unexpected(proto::EngineError::invalid("invalid time: " + *time));
  }
  if (s.once_date && !base::valid_calendar_date(*s.once_date)) {
    return std::unexpected(proto::EngineError::invalid("invalid date: " + *s.once_date));
  }
  const std::array<BoundValue, 1> queue{s.queue_id};
  // The order must match ?1 to ?6 in the insert below.
  const std::array<BoundValue, 6> row{s.queue_id,
                                      optional_text(s.start_time),
                                      optional_text(s.stop_time),
                                      static_cast<std::int64_t>(s.days_mask),
                                      optional_text(s.once_date),
                                      static_cast<std::int64_t>(s.enabled ? 1 : 0)};
  // One transaction: a refused insert keeps the old schedule.
  return with_database([&](Database& db) -> proto::Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    // Deleting first leaves the queue with just this schedule, whether it had one before or not.
    if (auto r = execute(db, "DELETE FROM schedules WHERE queue_id=?1", queue); !r) return r;
    if (auto r = execute(db,
                         "INSERT INTO schedules (queue_id, start_time, stop_time, days_mask, once_date, enabled) "
                         "VALUES (?1,?2,?3,?4,?5,?6)",
                         row);
        !r) {
      return r;
    }
    return tx->commit();
  });
}

// One tick: load the enabled schedules, arm the wake timer, then fire the starts and stops due
// now. The match is on the exact local minute, so an edge fires only if a tick runs within its
// minute.
proto::Result<void> ManagerCore::check_schedules() {
  const std::int64_t now = timers_->unix_millis() / 1000;
  const auto today = base::local_minute(now);
  // Read at every wake of the dispatcher: kept until a schedule changes.
  auto enabled = with_database([](Database& db) {
    return read_memoized<std::vector<proto::Schedule>>(db, "enabled schedules", {"schedules"}, [](Database& db) -> proto::Result<std::vector<proto::Schedule>> {
      auto rows = db.prepare("SELECT queue_id, start_time, stop_time, days_mask, once_date FROM schedules WHERE enabled=1");
      if (!rows) return std::unexpected(rows.error());
      return read_rows(*rows, [](const Statement& row) { return schedule_from_row(row, false); });
    });
  });
  if (!enabled) return std::unexpected(enabled.error());
  // Armed before any edge fires, and also when no start is coming, then with an empty optional.
  // Stop times play no part in it.
  wake_alarm_.arm(next_scheduled_start(*enabled, now));

  // The date makes the same clock time count anew on the next day. A time that comes twice in one
  // day because clocks go back gives the same key both times, so the second pass does not fire.
  const std::string key = today.date + " " + today.time;
  for (const auto& s : *enabled) {
    if (!schedule_applies(s, today)) continue;
    // Start is handled before stop: when both fall on one minute, the queue is started and then
    // stopped.
    for (const bool start : {true, false}) {
      const auto& time = start ? s.start_time : s.stop_time;
      if (!time) continue;
      // A time that a clock change skipped today fires in the first minute after the gap.
      if (*time != today.time && base::effective_clock_time(*time, today) != today.time) continue;
      {
        // The lock covers only the look-up and the mark; it is released before the queue is
        // started or stopped. Start and stop have separate entries, so one does not hide the
        // other.
        std::lock_guard lock(schedule_fired_mutex_);
        auto& last = schedule_fired_[{s.queue_id, start}];
        if (last == key) continue;  // fired in this minute already
        // Marked before the action runs, so a start that fails is not tried again within the same
        // minute.
        last = key;
      }
      log::info(log_target::kScheduler, "schedule fired", {log::num("queue", s.queue_id), log::num("start", start)});
      if (start) {
        (void)start_queue(s.queue_id);  // a queue that is gone is no error here
      } else {
        stop_queue(s.queue_id);
      }
    }
  }
  return {};
}

}  // namespace orvane::core
