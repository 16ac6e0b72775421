#pragma once
// A thin RAII layer over the SQLite C API. Every failure is a value: `EngineError::db` with SQLite's
// own message, or with one of the texts below for values the caller cannot use.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "proto/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::core {

class StatementCache;
class TableMemo;

// A value bound to one "?" of a statement; nullptr binds NULL.
using BoundValue = std::variant<std::int64_t, std::string, std::nullptr_t>;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameter indexes start at 1, as in SQL ("?1").
  proto::Result<void> bind_int64(int index, std::int64_t value);
  proto::Result<void> bind_text(int index, std::string_view value);
  proto::Result<void> bind_null(int index);
  // Binds values to ?1..?N; fails unless N is the statement's parameter count.
  proto::Result<void> bind_all(std::span<const BoundValue> values);

  // True with a row ready, false once the statement is done.
  proto::Result<bool> step();
  // Runs the statement to its end, ignoring any rows.
  proto::Result<void> run();
  void reset();

  int column_count() const;
  bool column_is_null(int index) const;

  // Required reads fail on NULL and on any other storage class; texts must be valid UTF-8.
  proto::Result<std::string> column_text(int index) const;
  proto::Result<std::int64_t> column_int64(int index) const;
  proto::Result<std::int32_t> column_int32(int index) const;
  // The bytes of a BLOB column.
  proto::Result<std::string> column_blob(int index) const;
  // Optional reads give none for NULL and fail like the required ones otherwise.
  proto::Result<std::optional<std::string>> column_optional_text(int index) const;
  proto::Result<std::optional<std::int64_t>> column_optional_int64(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementCache> home = nullptr)
      : stmt_(stmt), db_(db), home_(std::move(home)) {}
  // Hands the statement back to its cache, or finalizes it.
  void release();

  proto::EngineError last_error() const;
  proto::EngineError type_error(int index, std::string_view expected) const;
  std::string describe_column(int index) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> home_;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // `flags` are SQLite's SQLITE_OPEN_* bits.
  static proto::Result<Connection> open(const std::filesystem::path& path, int flags);

  bool is_open() const { return db_ != nullptr; }
  void close();

  // One statement; text after the first statement is refused rather than silently dropped. A
  // statement of the same text that was used before comes back from a cache, already compiled.
  proto::Result<Statement> prepare(std::string_view sql);
  // A batch of statements without parameters, run in order; stops at the first failure.
  proto::Result<void> exec(std::string_view batch);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True between BEGIN and the end of the transaction.
  bool in_transaction() const;

  sqlite3* handle() const { return db_; }
  // Copies of small tables that stay valid until this connection changes them.
  TableMemo& memo();

 private:
  explicit Connection(sqlite3* db);
  proto::EngineError last_error() const;

  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  // On the heap: SQLite's hook holds its address while the connection moves.
  std::shared_ptr<TableMemo> memo_;
};

// Prepares one statement, binds `values` to ?1..?N and runs it to its end.
proto::Result<void> execute(Connection& db, std::string_view sql, std::span<const BoundValue> values);

// Error texts of values that SQLite stored but the caller cannot use.
inline constexpr std::string_view kNoRowsText = "query returned no rows";
inline constexpr std::string_view kInvalidColumnTypeText = "invalid column type";
inline constexpr std::string_view kOutOfRangeText = "integral value out of range";
inline constexpr std::string_view kInvalidUtf8Text = "invalid UTF-8 text";
inline constexpr std::string_view kClosedText = "database is closed";

}  // namespace orvane::core
