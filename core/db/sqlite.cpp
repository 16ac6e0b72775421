/*
 * Turns SQLite's C handles into owning objects whose failures come back as values.
 * Connection::prepare lends a compiled statement, from StatementCache when the same text is idle
 * there or freshly compiled; the caller binds, steps and reads columns, and release() hands it
 * back or finalizes it. Parameters are bound before the first step, and columns are read only
 * after step() gave true. The cache is shared between the connection and its cached statements, so
 * either may be destroyed first. Beside this path, the pre-update hook feeds TableMemo the
 * per-table change counts that its stamps are summed from.
 */
#include "core/db/sqlite.hpp"

// Debian builds SQLite with the pre-update hook; its declaration is behind this switch.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "core/db/rows.hpp"
#include "core/db/table_memo.hpp"

namespace orvane::core {
namespace {

// The callers test only for a null handle, so default-constructed and moved-from objects report
// this too.
proto::EngineError closed_error() { return proto::EngineError::db(std::string(kClosedText)); }

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// Size limits of the C API are int; longer texts are refused instead of being cut.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

// Appends rather than chaining operator+, which g++ 12 misreads as an overflow.
std::string join_words(std::initializer_list<std::string_view> words) {
  std::string out;
  for (const auto word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

// ---- Statement cache ----

// Compiled statements not in use, by their text. Parsing and planning was most of the cost of the
// engine's short queries. Shared with the statements it lent out, which come back (or finalize
// themselves once the connection closed) whichever of the two goes first.
class StatementCache {
 public:
  // The statement leaves the list, so two users never share one. The text's entry stays even when
  // its list is empty and still counts towards kMaxTexts.
  sqlite3_stmt* take(std::string_view sql) {
    std::lock_guard lock(mutex_);
    const auto it = idle_.find(sql);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    auto* stmt = it->second.back();
    it->second.pop_back();
    return stmt;
  }

  // Takes `stmt` back, reset; finalizes it when the connection closed or the cache is full.
  void give_back(sqlite3_stmt* stmt) {
    // A reset keeps the bindings, so they are cleared separately; otherwise the next user of this
    // text could run with old values. The code sqlite3_reset returns repeats the failure of the
    // last step, which step() has already reported.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    {
      std::lock_guard lock(mutex_);
      if (open_) {
        // Only a new text can trigger the drop: with 256 texts held, a 257th empties the cache and
        // is then stored alone, while a known text just joins its list. `stmt` is not in idle_ at
        // this point, so its text is still readable afterwards.
        if (idle_.size() >= kMaxTexts && !idle_.contains(std::string_view(sqlite3_sql(stmt)))) drop_all_locked();
        auto& list = idle_[std::string(sqlite3_sql(stmt))];
        if (list.size() < kMaxPerText) {
          list.push_back(stmt);
          return;
        }
      }
    }
    // Reached when the connection has closed or four statements of this text are already idle.
    // After a close this may be the finalize that SQLite's deferred close is waiting for.
    sqlite3_finalize(stmt);
  }

  // The flag and the drop share one lock, so a statement coming back at the same moment is either
  // dropped here or finalized by give_back, never left in the list.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    drop_all_locked();
  }

 private:
  // Texts built at run time (filters) would otherwise grow the cache without bound.
  static constexpr std::size_t kMaxTexts = 256;
  // Statements of one text can be in use at the same time, for example in nested reads, so several
  // are kept.
  static constexpr std::size_t kMaxPerText = 4;

  // The caller holds mutex_; locking it again here would deadlock, as std::mutex is not recursive.
  void drop_all_locked() {
    for (auto& [sql, list] : idle_) {
      for (auto* stmt : list) sqlite3_finalize(stmt);
    }
    idle_.clear();
  }

  std::mutex mutex_;
  bool open_ = true;
  // std::less<> lets take() search with a string_view without building a string.
  std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> idle_;
};

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      home_(std::move(other.home_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must go back first, or its handle would be lost when stmt_ is
    // overwritten.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    home_ = std::move(other.home_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// stmt_ is nulled as it is handed over, so a second call does nothing. home_ is dropped last
// because this may be the cache's last owner, and the cache has to live through give_back.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (home_) {
    home_->give_back(std::exchange(stmt_, nullptr));
  } else {
    sqlite3_finalize(std::exchange(stmt_, nullptr));
  }
  home_.reset();
}

// SQLite keeps only the message of the latest call on the connection, so this is read right after
// the call that failed.
proto::EngineError Statement::last_error() const {
  if (db_ == nullptr) return closed_error();
  return proto::EngineError::db(sqlite3_errmsg(db_));
}

proto::Result<void> Statement::bind_int64(int index, std::int64_t value) {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

proto::Result<void> Statement::bind_text(int index, std::string_view value) {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  if (!fits_int(value.size())) return std::unexpected(proto::EngineError::db("string or blob too big"));
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `value` may be a temporary.
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(last_error());
  return {};
}

proto::Result<void> Statement::bind_null(int index) {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

proto::Result<void> Statement::bind_all(std::span<const BoundValue> values) {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  // SQLite leaves unbound parameters NULL; a count mismatch is a bug in the query text.
  const int expected = sqlite3_bind_parameter_count(stmt_);
  // SQLite's count is the highest parameter index: a text using ?1 twice takes one value, and one
  // that uses only ?3 takes three.
  if (static_cast<std::size_t>(expected) != values.size())
    return std::unexpected(proto::EngineError::db("wrong number of parameters: " + std::to_string(values.size()) +
                                                  " given, the statement takes " + std::to_string(expected)));
  int index = 1;
  for (const auto& value : values) {
    auto bound = std::holds_alternative<std::int64_t>(value)  ? bind_int64(index, std::get<std::int64_t>(value))
                 : std::holds_alternative<std::string>(value) ? bind_text(index, std::get<std::string>(value))
                                                              : bind_null(index);
    if (!bound) return bound;
    ++index;
  }
  return {};
}

// Any code other than a row or the end, a busy database included, is an error. Stepping again
// after false would run the statement from the start.
proto::Result<bool> Statement::step() {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error());
}

// The callback returns void, so for_each_row can end only at the last row or at a failed step.
proto::Result<void> Statement::run() {
  return for_each_row(*this, [](const Statement&) {});
}

// The bindings stay, so the statement can run again with the same values.
void Statement::reset() {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

int Statement::column_count() const { return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::string Statement::describe_column(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return "at index " + std::to_string(index) + " (" + (name != nullptr ? name : "?") + ")";
}

// An integer read of a NULL in column 2, named size, gives "invalid column type null at index 2
// (size), expected integer".
proto::EngineError Statement::type_error(int index, std::string_view expected) const {
  return proto::EngineError::db(
      join_words({kInvalidColumnTypeText, storage_class_name(sqlite3_column_type(stmt_, index)),
                  describe_column(index) + ",", "expected", expected}));
}

proto::Result<std::string> Statement::column_text(int index) const {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  // The type is tested before the read because sqlite3_column_text would convert a number to text
  // instead of failing.
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::unexpected(type_error(index, "text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The length comes from SQLite, after the text was fetched, so a text with a zero byte inside is
  // not cut there.
  std::string text(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  if (!base::is_valid_utf8(text))
    return std::unexpected(proto::EngineError::db(join_words({kInvalidUtf8Text, describe_column(index)})));
  return text;
}

proto::Result<std::string> Statement::column_blob(int index) const {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return std::unexpected(type_error(index, "blob"));
  // SQLite gives a null pointer for a zero-length blob, and a std::string must not be built from
  // one.
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  return std::string(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

proto::Result<std::int64_t> Statement::column_int64(int index) const {
  if (stmt_ == nullptr) return std::unexpected(closed_error());
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::unexpected(type_error(index, "integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

// Reads the full 64 bits first, so 3000000000 is reported as out of range instead of wrapping to a
// negative number.
proto::Result<std::int32_t> Statement::column_int32(int index) const {
  auto value = column_int64(index);
  if (!value) return std::unexpected(value.error());
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(
        proto::EngineError::db(join_words({kOutOfRangeText, std::to_string(*value), describe_column(index)})));
  return static_cast<std::int32_t>(*value);
}

proto::Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  // Without a statement this test is skipped, and column_text reports the closed database rather
  // than a NULL.
  if (stmt_ != nullptr && column_is_null(index)) return std::optional<std::string>{};
  auto text = column_text(index);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

proto::Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
  if (stmt_ != nullptr && column_is_null(index)) return std::optional<std::int64_t>{};
  auto value = column_int64(index);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

// ---- Connection ----

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_shared<StatementCache>()), memo_(std::make_shared<TableMemo>()) {
  // A registered pre-update hook also turns off SQLite's truncation shortcut, so a DELETE without
  // WHERE is counted like any other.
  if (db_ != nullptr) {
    // SQLite calls this for each row from inside sqlite3_step. Only the table name is used, so
    // tables of the same name in attached databases share one count.
    sqlite3_preupdate_hook(
        db_,
        [](void* memo, sqlite3*, int, const char*, const char* table, sqlite3_int64, sqlite3_int64) {
          static_cast<TableMemo*>(memo)->count_change(table);
        },
        memo_.get());
  }
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)), memo_(std::move(other.memo_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Closing first also unregisters the hook; replacing memo_ before that could free the object
    // SQLite still points to.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    memo_ = std::move(other.memo_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // close_v2 defers the close until statements still lent out are finalized.
  if (cache_) std::exchange(cache_, nullptr)->close();
  if (db_ == nullptr) return;
  // The memo goes with this object; a statement still lent out must not reach it.
  sqlite3_preupdate_hook(db_, nullptr, nullptr);
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

proto::EngineError Connection::last_error() const {
  if (db_ == nullptr) return closed_error();
  return proto::EngineError::db(sqlite3_errmsg(db_));
}

proto::Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection connection(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) {
    // Without a handle there is no connection to ask for a message, so the text comes from the
    // code alone.
    if (raw == nullptr) return std::unexpected(proto::EngineError::db(sqlite3_errstr(rc)));
    return std::unexpected(connection.last_error());
  }
  return connection;
}

proto::Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(closed_error());
  if (!fits_int(sql.size())) return std::unexpected(proto::EngineError::db("string or blob too big"));
  if (cache_) {
    // A cached text needs no check for a second statement: home_ is set only after that check has
    // passed.
    if (auto* cached = cache_->take(sql)) return Statement(cached, db_, cache_);
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, &tail) !=
      SQLITE_OK)
    return std::unexpected(last_error());
  // No home yet, so each early return below finalizes the statement instead of caching it.
  Statement statement(raw, db_);
  if (raw == nullptr) return std::unexpected(proto::EngineError::db("empty statement"));

  // After "SELECT 1; -- x" the rest compiles to no statement and is accepted; after "SELECT 1;
  // SELECT 2" it compiles to one and is refused.
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  sqlite3_stmt* extra = nullptr;
  if (!rest.empty()) {
    const int rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
    sqlite3_finalize(extra);
    // `extra` is already finalized here; the pointer is only compared with null.
    if (rc != SQLITE_OK || extra != nullptr)
      return std::unexpected(proto::EngineError::db("more than one statement in a single query"));
  }
  // Only the exact text comes back from the cache: sqlite3_sql() holds what was compiled.
  if (cache_ && std::string_view(sqlite3_sql(raw)) == sql) statement.home_ = cache_;
  return statement;
}

proto::Result<void> Connection::exec(std::string_view batch) {
  if (db_ == nullptr) return std::unexpected(closed_error());
  if (!fits_int(batch.size())) return std::unexpected(proto::EngineError::db("string or blob too big"));
  const char* at = batch.data();
  const char* const end = batch.data() + batch.size();
  // Each statement is compiled after the one before it has run, so an INSERT can name a table the
  // same batch created. No transaction is opened here: without one from the caller or the batch,
  // the statements before a failure stay in effect.
  while (at < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, at, static_cast<int>(end - at), &raw, &tail) != SQLITE_OK)
      return std::unexpected(last_error());
    if (raw == nullptr) break;  // only blanks or comments were left
    Statement statement(raw, db_);
    if (auto done = statement.run(); !done) return done;
    at = tail;
  }
  return {};
}

// Rows changed by triggers or foreign key actions are not included, though the memo's hook does
// count cascaded rows.
std::int64_t Connection::changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

// A default-constructed or moved-from connection has no memo, so one is made to keep the reference
// valid.
TableMemo& Connection::memo() {
  if (!memo_) memo_ = std::make_shared<TableMemo>();
  return *memo_;
}

void TableMemo::count_change(std::string_view table) {
  if (auto it = changes_.find(table); it != changes_.end()) {
    ++it->second;
  } else {
    changes_.emplace(std::string(table), 1);
  }
}

// Counts only grow, so changes cannot cancel out: counts of 5 and 2 give 7, and one more row in
// either table gives 8. A table with no changes yet adds nothing.
std::uint64_t TableMemo::stamp(std::initializer_list<std::string_view> tables) const {
  std::uint64_t sum = 0;
  for (const auto table : tables) {
    if (auto it = changes_.find(table); it != changes_.end()) sum += it->second;
  }
  return sum;
}

// SQLite turns autocommit off at BEGIN and on again when the transaction ends, also when SQLite
// itself rolled it back. Transaction::rollback relies on this to skip a needless ROLLBACK.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// The statement is local, so on success and on failure alike it is released on return, ready for
// the next call with the same text if it was cacheable.
proto::Result<void> execute(Connection& db, std::string_view sql, std::span<const BoundValue> values) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(values); !bound) return bound;
  return statement->run();
}

}  // namespace orvane::core
