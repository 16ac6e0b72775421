// Queues: listing, start and stop, create, change, delete, moving downloads, and the pump that
// starts a started queue's downloads and finishes it when it runs dry.

#include <algorithm>

#include "base/unicode.hpp"
#include "core/db/rows.hpp"
#include "core/db/table_memo.hpp"
#include "core/db/transaction.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/parts.hpp"
#include "core/manager/tasks.hpp"

namespace orvane::core {
namespace {

// Counted in Unicode scalars by scalar_count, not in bytes.
constexpr std::size_t kMaxQueueName = 60;
constexpr std::uint32_t kMaxConcurrency = 32;
// The accepted end-of-queue actions, compared exactly and with case. finish_queue treats "none" as
// nothing to run.
constexpr std::array<std::string_view, 6> kActions{"none", "quit", "sleep", "command", "shutdown", "hibernate"};

// Steps through the text by the byte length of each decoded character, so "é" in UTF-8 adds 2 to
// the position and 1 to the count. The loop ends only because the decoder's length is above zero
// for each position inside the text.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); at += base::decode_utf8(text, at).length) ++n;
  return n;
}

// Returns the first column of the first row, whatever it means: callers use it for ids as well as
// counts. A query that yields no row is an error here, not a zero.
proto::Result<std::int64_t> count_rows(Database& db, std::string_view sql, std::span<const BoundValue> values) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(values); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(proto::EngineError::db(std::string(kNoRowsText)));
  return st->column_int64(0);
}

// Reads columns by position, so the order must match the SELECT in queues(): id, name,
// concurrency, speed_limit, on_finish, builtin. The first column that fails to read ends the
// conversion. A NULL limit leaves speed_limit unset, and the running flag is filled in later by
// queues().
proto::Result<proto::Queue> queue_from_row(const Statement& row) {
  proto::Queue q;
  auto id = row.column_int64(0);
  if (!id) return std::unexpected(id.error());
  auto name = row.column_text(1);
  if (!name) return std::unexpected(name.error());
  auto concurrency = row.column_int64(2);
  if (!concurrency) return std::unexpected(concurrency.error());
  auto limit = row.column_optional_int64(3);
  if (!limit) return std::unexpected(limit.error());
  auto on_finish = row.column_text(4);
  if (!on_finish) return std::unexpected(on_finish.error());
  auto builtin = row.column_int64(5);
  if (!builtin) return std::unexpected(builtin.error());
  q.id = *id;
  q.name = std::move(*name);
  q.concurrency = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*concurrency));
  if (*limit) q.speed_limit = static_cast<std::uint64_t>(**limit);
  q.on_finish = std::move(*on_finish);
  q.builtin = *builtin != 0;
  return q;
}

}  // namespace

proto::Result<std::vector<proto::Queue>> ManagerCore::queues() {
  const auto started = book_.started_queues();
  // Read at every wake of the dispatcher: kept until a queue changes.
  auto all = with_database([&](Database& db) {
    return read_memoized<std::vector<proto::Queue>>(db, "queues", {"queues"}, [](Database& db) -> proto::Result<std::vector<proto::Queue>> {
      auto rows = db.prepare("SELECT id,name,concurrency,speed_limit,on_finish,builtin FROM queues ORDER BY id");
      if (!rows) return std::unexpected(rows.error());
      return read_rows(*rows, [](const Statement& row) { return queue_from_row(row); });
    });
  });
  if (all) {
    // Whether a queue runs is known only to book_, not to the table. The flag is therefore set
    // after the memoized read, since starting or stopping a queue changes no row that would renew
    // the memo.
    for (auto& q : *all) q.running = started.contains(q.id);
  }
  return all;
}

// With several built-in rows the lowest id wins; with none, count_rows turns the empty result into
// an error.
proto::Result<std::int64_t> ManagerCore::main_queue_id() {
  return with_database(
      [](Database& db) { return count_rows(db, "SELECT id FROM queues WHERE builtin=1 ORDER BY id LIMIT 1", {}); });
}

proto::Result<void> ManagerCore::start_queue(std::int64_t id) {
  auto all = queues();
  if (!all) return std::unexpected(all.error());
  // An unknown id is refused before book_ is touched, so that no started mark is made for a queue
  // that is not in the list.
  if (std::none_of(all->begin(), all->end(), [&](const proto::Queue& q) { return q.id == id; })) {
    return std::unexpected(proto::EngineError::not_found("queue " + std::to_string(id)));
  }
  // The mark must be set before the dispatcher wakes, because pump_queues skips a queue whose
  // running flag is false.
  book_.set_started(id, true);
  emit(proto::event::QueueState{id, true});
  wake_dispatcher();
  return {};
}

void ManagerCore::stop_queue(std::int64_t id) {
  // Cleared before the cancels, so a pump pass that reads the flags from here on does not refill
  // the slots that the cancelled downloads free.
  book_.set_started(id, false);
  // Marked before the cancel: the transfer's end must see it.
  running_.cancel_queue(id, [this](const std::string& download) { book_.requeue_on_stop(download); });
  emit(proto::event::QueueState{id, false});
}

proto::Result<std::int64_t> ManagerCore::create_queue(std::string_view name) {
  const auto trimmed = base::trim(name);
  // The length is taken after trimming: a name of blanks alone counts 0 and is refused, while 60
  // two-byte letters pass although they fill 120 bytes.
  const auto length = scalar_count(trimmed);
  if (length < 1 || length > kMaxQueueName) {
    return std::unexpected(proto::EngineError::invalid("queue name must be 1–60 characters"));
  }
  const std::array<BoundValue, 1> values{std::string(trimmed)};
  auto id = with_database([&](Database& db) -> proto::Result<std::int64_t> {
    if (auto done = execute(db, "INSERT INTO queues (name, concurrency) VALUES (?1, 3)", values); !done) {
      return std::unexpected(done.error());
    }
    // SQLite keeps the last row id per connection, so it is read through the same db and in the
    // same with_database call as the insert.
    return count_rows(db, "SELECT last_insert_rowid()", {});
  });
  if (id) emit_queues_changed();
  return id;
}

proto::Result<void> ManagerCore::update_queue(const proto::QueueUpdateParams& p) {
  // Checked before the transaction opens, so an unknown action changes none of the other fields
  // either.
  if (p.on_finish && std::find(kActions.begin(), kActions.end(), *p.on_finish) == kActions.end()) {
    return std::unexpected(proto::EngineError::invalid("unknown action: " + *p.on_finish));
  }
  // Column names come from this fixed list only.
  std::vector<std::pair<std::string_view, BoundValue>> changes;
  if (p.name) {
    const auto name = base::trim(*p.name);
    // A name that is blank after trimming is skipped and the old one stays; the remaining fields
    // are still stored.
    if (!name.empty()) changes.emplace_back("name", std::string(name));
  }
  if (p.concurrency) {
    // Out-of-range values are pulled to the nearest bound rather than refused: 0 becomes 1 and 100
    // becomes 32.
    changes.emplace_back("concurrency", static_cast<std::int64_t>(std::clamp<std::uint32_t>(*p.concurrency, 1, kMaxConcurrency)));
  }
  if (p.speed_limit) {
    // Zero means no limit and is stored as NULL, which queue_from_row reads back as an unset
    // limit. Larger values are capped at INT64_MAX because SQLite integers are signed 64-bit.
    changes.emplace_back("speed_limit", *p.speed_limit == 0 ? BoundValue(nullptr)
                                                              : BoundValue(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                                    *p.speed_limit, INT64_MAX))));
  }
  if (p.on_finish) changes.emplace_back("on_finish", *p.on_finish);
  if (p.on_finish_cmd) changes.emplace_back("on_finish_cmd", *p.on_finish_cmd);

  // All fields or none: a failing statement leaves the queue as it was.
  auto stored = with_database([&](Database& db) -> proto::Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& [column, value] : changes) {
      const std::array<BoundValue, 2> values{p.id, value};
      // Only the column name is joined into the text, since SQL cannot bind identifiers; the id
      // and the value stay bound as ?1 and ?2.
      const std::string sql = "UPDATE queues SET " + std::string(column) + "=?2 WHERE id=?1";
      if (auto done = execute(db, sql, values); !done) return done;
    }
    return tx->commit();
  });
  if (!stored) return stored;
  // The live limiter follows only once the commit has succeeded, so a failed store leaves the
  // current rate alone.
  if (p.speed_limit) queue_limiter(p.id)->set_rate(*p.speed_limit);
  // A higher concurrency may have opened slots that the pump can fill now. A lower one stops
  // nothing: pump_queues just starts no more until enough downloads have ended.
  wake_dispatcher();
  emit_queues_changed();
  return {};
}

proto::Result<void> ManagerCore::delete_queue(std::int64_t id) {
  auto main = main_queue_id();
  if (!main) return std::unexpected(main.error());
  if (id == *main) return std::unexpected(proto::EngineError::invalid("the main queue cannot be deleted"));
  // Stopping comes first: it clears the started mark and cancels the queue's transfers before
  // their rows change queue.
  stop_queue(id);
  const std::array<BoundValue, 1> remove{id};
  auto done = with_database([&](Database& db) -> proto::Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    // The downloads move to the main queue before the row goes, in the same transaction, so no
    // commit leaves them pointing at a deleted queue.
    if (auto r = move_queue_downloads(db, id, *main); !r) return r;
    if (auto r = execute(db, "DELETE FROM queues WHERE id=?1", remove); !r) return r;
    return tx->commit();
  });
  if (!done) return done;
  emit_queues_changed();
  return {};
}

proto::Result<void> ManagerCore::move_downloads(const std::vector<std::string>& ids, std::int64_t queue_id,
                                            std::uint32_t position) {
  auto done = with_database([&](Database& db) -> proto::Result<void> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = place_in_queue(db, ids, queue_id, position); !r) return r;
    return tx->commit();
  });
  if (!done) return done;
  // Announced only after the commit, one event for each id passed in, so listeners are not told of
  // a move that was not stored.
  for (const auto& id : ids) emit_download_updated(id);
  return {};
}

void ManagerCore::emit_queues_changed() {
  // If the list cannot be read the event is dropped; the callers' change is already stored and
  // they still report success.
  if (auto all = queues()) emit(proto::event::QueueChanged{std::move(*all)});
}

proto::Result<void> ManagerCore::pump_queues() {
  // A reached quota (or a metered connection) holds every queue back; a queue whose downloads it
  // paused has not finished either, so no end-of-queue action runs.
  if (quota_.paused()) return {};
  auto all = queues();
  if (!all) return std::unexpected(all.error());
  for (const auto& q : *all) {
    if (!q.running) continue;
    const std::uint32_t running = running_.count_in_queue(q.id);
    // At least one id even when full, so a full queue is told apart from a finished one.
    const std::int64_t wanted = std::max<std::int64_t>(q.concurrency > running ? q.concurrency - running : 0, 1);
    auto waiting = with_database([&](Database& db) { return read_queued_ids(db, q.id, wanted); });
    if (!waiting) return std::unexpected(waiting.error());
    auto busy = with_database([&](Database& db) { return count_busy_in_queue(db, q.id); });
    if (!busy) return std::unexpected(busy.error());

    // A queue is finished only when all three agree: no entry in the running table, no busy row in
    // the database and nothing waiting. An empty waiting list alone may just mean that the last
    // downloads are still under way.
    if (running == 0 && *busy == 0 && waiting->empty()) {
      finish_queue(q);
      continue;
    }
    // Must stay ahead of the subtraction below, which is unsigned and would wrap to a huge room if
    // more were running than allowed.
    if (running >= q.concurrency) continue;
    const std::size_t room = q.concurrency - running;
    for (std::size_t i = 0; i < waiting->size() && i < room; ++i) {
      const auto& id = (*waiting)[i];
      auto started = start(id);
      if (started) continue;
      // A download that cannot start would stop every pass here for good and hold up the queues
      // after it: it fails instead, and the pass goes on.
      if (started.error().kind() == proto::ErrorKind::NotFound) continue;  // removed meanwhile
      log::error(log_target::kManager, "queued download could not be started", {{"id", id}, {"error", started.error().display()}});
      (void)fail_download(id, started.error());
    }
  }
  return {};
}

void ManagerCore::finish_queue(const proto::Queue& q) {
  // Cleared first, so the next pump pass skips this queue instead of finishing it again.
  book_.set_started(q.id, false);
  emit(proto::event::QueueState{q.id, false});
  // Returns before the pending action is touched: a queue without an action neither announces a
  // countdown nor cancels one that another queue began.
  if (q.on_finish == "none") return;
  const std::array<BoundValue, 1> values{q.id};
  // A missing row or any failure counts as no command.
  std::optional<std::string> command = with_database([&](Database& db) -> std::optional<std::string> {
    auto st = db.prepare("SELECT on_finish_cmd FROM queues WHERE id=?1");
    if (!st || !st->bind_all(values)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto text = st->column_optional_text(0);
    // A failed read and a NULL column both end up as no command.
    return text ? *text : std::nullopt;
  });
  CancellationToken token;
  {
    std::lock_guard lock(pending_action_mutex_);
    // The newest action replaces one that still waits.
    if (pending_action_) pending_action_->cancel();
    // The task below gets the same token, so cancelling the stored one reaches the waiting action.
    // The lock keeps cancel and replacement together when two queues finish at once.
    pending_action_ = token;
  }
  // Rounded down to whole seconds: a delay of 1500 ms is announced as 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(action_delay_).count();
  emit(proto::event::QueueFinished{q.id, q.on_finish, static_cast<std::uint32_t>(seconds)});
  // The shared pointer keeps this object alive for as long as the task holds it.
  spawn_task(run_end_of_queue_action(shared_from_this(), q.on_finish, std::move(command), std::move(token)),
             "end-of-queue action");
}

}  // namespace orvane::core
