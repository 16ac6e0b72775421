/*
 * Carries the engine's log records from the logging threads to the database and to event
 * listeners. The sink filters and redacts a record on the thread that logged it and pushes it to a
 * shared queue, which one coroutine drains, inserting each entry and then emitting it. The level
 * and the crash flag are atomics, since other threads read them while settings change; the queue
 * pointer is swapped under a mutex. The sink may be installed before start_log_store, but records
 * are dropped until a queue exists. Reading and purging reach the database through the host, which
 * holds its lock.
 */
#include "core/diagnostics/store.hpp"

#include <algorithm>
#include <mutex>

#include "async/queue.hpp"
#include "core/db/rows.hpp"
#include "log/redact.hpp"
#include "async/spawn.hpp"

namespace orvane::core {
namespace {

using proto::LogLevel;
using LogQueue = AsyncQueue<proto::LogEntry>;

std::atomic<std::uint8_t> g_level{static_cast<std::uint8_t>(LogLevel::Info)};
// The fatal-signal handler reads this too, where waiting for a lock could hang the dying process.
std::atomic<bool> g_crash_reports{false};

// The mutex guards only the pointer, not the queue's contents.
struct Sender {
  std::mutex mutex;
  std::shared_ptr<LogQueue> queue;  // none until the store starts
};

Sender& sender() {
  static Sender s;
  return s;
}

std::optional<LogLevel> store_level(orvane::log::Level level) {
  switch (level) {
    case orvane::log::Level::Error: return LogLevel::Error;
    case orvane::log::Level::Warn: return LogLevel::Warn;
    case orvane::log::Level::Info: return LogLevel::Info;
    case orvane::log::Level::Debug: return LogLevel::Debug;
    case orvane::log::Level::Trace: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<LogLevel> level_from_text(std::string_view text) {
  const auto& names = json::EnumNames<LogLevel>::names;
  // The index doubles as the enum value, so the names must stand in enum order, starting at 0.
  // insert_log_entry relies on the same match when it writes the text.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

// "orvane_core::manager::scheduler" → "manager"; a target without "::" is its own component.
std::string component_of(std::string_view target) {
  const auto first = target.find("::");
  if (first == std::string_view::npos) return std::string(target);
  const auto rest = target.substr(first + 2);
  // Without a second "::" find gives npos and substr takes all that remains, so
  // "orvane_core::manager" also becomes "manager".
  return std::string(rest.substr(0, rest.find("::")));
}

void set_crash_flag(const json::Value& value) { g_crash_reports.store(value.is_boolean() && value.get<bool>()); }

void log_layer(const orvane::log::Record& record) {
  auto entry = log_entry_from_record(record, current_log_level());
  if (!entry) return;
  // The pointer is copied under the lock and the push happens outside it. The copy keeps the queue
  // alive if start_log_store swaps it in between.
  std::shared_ptr<LogQueue> queue;
  {
    auto& s = sender();
    std::lock_guard lock(s.mutex);
    queue = s.queue;
  }
  if (queue) queue->push(std::move(*entry));  // a closed queue drops it
}

boost::asio::awaitable<void> run_log_writer(std::shared_ptr<LogQueue> queue, std::weak_ptr<DiagnosticsHost> weak) {
  std::uint32_t count = 0;
  for (;;) {
    auto entry = co_await queue->pop();
    if (!entry) co_return;
    // The strong reference lasts for one entry only and is released before the next wait, so an
    // idle writer does not keep the host alive.
    auto host = weak.lock();
    if (!host) co_return;
    // True for the first entry and then every 1000th (count 0, 1000, 2000), so a purge also runs
    // soon after each start. The level is read again at the same time.
    if (count % kLogPurgeEvery == 0) {
      purge_old_logs(*host, host->unix_millis());
      parse_log_level(host->get(keys::kAdvancedLogLevel));
    }
    ++count;
    // A failed insert is dropped silently: logging it would only feed this loop.
    host->with_database([&](Database& db) { (void)insert_log_entry(db, *entry); });
    // Comes after the insert because it moves the entry away, and runs outside the database step.
    // Listeners get the entry even when the insert failed.
    host->emit(proto::event::LogEntryAdded{std::move(*entry)});
  }
}

// The column numbers follow the SELECT list in query_logs; change both together. A level text that
// is not known reads as info instead of failing the whole query.
proto::Result<proto::LogEntry> log_entry_from_row(const Statement& st) {
  proto::LogEntry e;
  auto ts = st.column_int64(0);
  if (!ts) return std::unexpected(ts.error());
  auto level = st.column_text(1);
  if (!level) return std::unexpected(level.error());
  auto component = st.column_text(2);
  if (!component) return std::unexpected(component.error());
  auto message = st.column_text(3);
  if (!message) return std::unexpected(message.error());
  auto id = st.column_optional_text(4);
  if (!id) return std::unexpected(id.error());
  e.ts = *ts;
  e.level = level_from_text(*level).value_or(LogLevel::Info);
  e.component = std::move(*component);
  e.message = std::move(*message);
  e.download_id = std::move(*id);
  return e;
}

// LIKE with "\" as its escape: the search text matches itself, never as wildcards.
std::string like_pattern(std::string_view search) {
  std::string out = "%";
  for (char c : search) {
    // A search for "50%_a" becomes "%50\%\_a%": only the outer two percent signs act as wildcards.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace

LogLevel current_log_level() { return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed)); }

void parse_log_level(const json::Value& value) {
  std::optional<LogLevel> level;
  if (value.is_string()) level = level_from_text(value.get_ref<const std::string&>());
  // Relaxed order is enough, as no other data is published along with the level.
  g_level.store(static_cast<std::uint8_t>(level.value_or(LogLevel::Info)), std::memory_order_relaxed);
}

bool crash_reports_enabled() { return g_crash_reports.load(std::memory_order_relaxed); }

std::optional<proto::LogEntry> log_entry_from_record(const orvane::log::Record& record, LogLevel level) {
  const auto mapped = store_level(record.level);
  // A higher enum value is more verbose: at info, a debug record compares greater and is dropped.
  if (!mapped || static_cast<int>(*mapped) > static_cast<int>(level)) return std::nullopt;
  if (!record.target.starts_with("orvane")) return std::nullopt;
  proto::LogEntry e;
  e.ts = record.ts_ms;
  e.level = *mapped;
  e.component = component_of(record.target);
  // Redaction covers the message together with its rendered fields, and happens before queueing,
  // so both the row and the event carry the redacted text.
  e.message = orvane::log::redact(orvane::log::render_fields(record.message, record.fields, &e.download_id));
  return e;
}

void install_log_layer() {
  static std::once_flag once;
  // A second registration would store every record twice.
  std::call_once(once, [] { orvane::log::add_sink(&log_layer); });
}

void start_log_store(const std::shared_ptr<DiagnosticsHost>& host, boost::asio::any_io_executor executor) {
  // Both settings take effect before the new queue becomes visible, so the first queued entries
  // are already filtered by the configured level.
  parse_log_level(host->get(keys::kAdvancedLogLevel));
  set_crash_flag(host->get(keys::kAdvancedCrashReports));
  auto queue = std::make_shared<LogQueue>();
  std::shared_ptr<LogQueue> old;
  {
    auto& s = sender();
    std::lock_guard lock(s.mutex);
    old = std::exchange(s.queue, queue);
  }
  // The old writer writes what its queue still holds, then ends.
  if (old) old->close();
  spawn_detached(executor, run_log_writer(std::move(queue), host), "log writer");
}

void apply_log_settings(const proto::SettingsMap& stored) {
  if (!stored.is_object()) return;
  // A key absent from the change leaves its current value alone; a key present with an unusable
  // value resets the level to info or turns crash files off.
  if (auto it = stored.find(keys::kAdvancedLogLevel.name); it != stored.end()) parse_log_level(*it);
  if (auto it = stored.find(keys::kAdvancedCrashReports.name); it != stored.end()) set_crash_flag(*it);
}

proto::Result<void> insert_log_entry(Database& db, const proto::LogEntry& e) {
  auto st = db.prepare("INSERT INTO log_entries (ts, level, component, message, download_id) VALUES (?1,?2,?3,?4,?5)");
  if (!st) return std::unexpected(st.error());
  const auto& names = json::EnumNames<LogLevel>::names;
  if (auto r = st->bind_int64(1, e.ts); !r) return r;
  if (auto r = st->bind_text(2, names[static_cast<std::size_t>(e.level)]); !r) return r;
  if (auto r = st->bind_text(3, e.component); !r) return r;
  if (auto r = st->bind_text(4, e.message); !r) return r;
  if (auto r = e.download_id ? st->bind_text(5, *e.download_id) : st->bind_null(5); !r) return r;
  return st->run();
}

proto::Result<void> purge_logs_before(Database& db, std::int64_t cutoff_ms) {
  // The comparison is strict: a row exactly at the cutoff stays.
  auto st = db.prepare("DELETE FROM log_entries WHERE ts < ?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_int64(1, cutoff_ms); !r) return r;
  return st->run();
}

proto::Result<std::vector<proto::LogEntry>> query_logs(Database& db, const proto::LogQueryParams& p) {
  const auto& names = json::EnumNames<LogLevel>::names;
  const auto most = static_cast<std::size_t>(p.level.value_or(LogLevel::Debug));
  // Commas surround every name so that instr looks for a whole one: a row at warn is sought as
  // ",warn,", never as part of another name.
  std::string levels = ",";
  for (std::size_t i = 0; i <= most; ++i) {
    levels += names[i];
    levels += ',';
  }
  // No limit means 500, 20000 is cut to 10000, and 0 gives no rows.
  const std::int64_t limit = std::min(p.limit.value_or(kDefaultLogQueryLimit), kMaxLogQueryLimit);

  auto st = db.prepare(
      "SELECT ts, level, component, message, download_id FROM log_entries "
      "WHERE instr(?1, ',' || level || ',') > 0 AND (?2 IS NULL OR component = ?2) "
      "AND (?3 IS NULL OR download_id = ?3) AND (?4 IS NULL OR message LIKE ?4 ESCAPE '\\') "
      "ORDER BY id DESC LIMIT ?5");
  if (!st) return std::unexpected(st.error());
  // A filter that is not set is bound as NULL, which makes its "IS NULL OR" clause true for every
  // row.
  auto bind_optional = [&](int index, const std::optional<std::string>& text) {
    return text ? st->bind_text(index, *text) : st->bind_null(index);
  };
  const std::optional<std::string> pattern = p.search ? std::optional(like_pattern(*p.search)) : std::nullopt;
  for (auto r : {st->bind_text(1, levels), bind_optional(2, p.component), bind_optional(3, p.download_id),
                 bind_optional(4, pattern), st->bind_int64(5, limit)}) {
    if (!r) return std::unexpected(r.error());
  }
  return read_rows(*st, log_entry_from_row);
}

std::int64_t log_retention_days(const json::Value& setting) {
  // Unsigned values go first because one above INT64_MAX does not fit the signed type; converted,
  // it could turn negative and be clamped to one day, deleting nearly everything. It falls back to
  // 14 days instead. Otherwise 0 and -5 become 1, while 7.5 or "7" give 14.
  if (setting.is_number_unsigned()) {
    const auto days = setting.get<std::uint64_t>();
    if (days > static_cast<std::uint64_t>(INT64_MAX)) return kDefaultLogRetentionDays;
    return std::max<std::int64_t>(static_cast<std::int64_t>(days), 1);
  }
  if (setting.is_number_integer()) return std::max<std::int64_t>(setting.get<std::int64_t>(), 1);
  return kDefaultLogRetentionDays;
}

void purge_old_logs(DiagnosticsHost& host, std::int64_t now_ms) {
  // The cap, 106751991167 days, keeps the multiplication by the milliseconds of a day from
  // overflowing. The default of 14 days puts the cutoff 1209600000 ms before now_ms.
  const auto days = std::min<std::int64_t>(log_retention_days(host.get(keys::kAdvancedLogRetentionDays)),
                                           INT64_MAX / 86'400'000);
  const std::int64_t cutoff = now_ms - days * 86'400'000;
  host.with_database([&](Database& db) { (void)purge_logs_before(db, cutoff); });
}

proto::Result<std::vector<proto::LogEntry>> query_logs(DiagnosticsHost& host, const proto::LogQueryParams& params) {
  // Filled by reference from inside the step, so this relies on with_database running the step
  // before it returns.
  proto::Result<std::vector<proto::LogEntry>> out;
  host.with_database([&](Database& db) { out = query_logs(db, params); });
  return out;
}

}  // namespace orvane::core
