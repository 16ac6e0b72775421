#pragma once
// A write transaction that rolls back unless committed, so an error at any step leaves the tables
// as they were.

#include <type_traits>
#include <utility>

#include "core/db/sqlite.hpp"

namespace orvane::core {

// IMMEDIATE takes the write lock at BEGIN; DEFERRED only at the first write.
enum class TransactionKind { Immediate, Deferred };

class Transaction {
 public:
  static proto::Result<Transaction> begin(Connection& db, TransactionKind kind = TransactionKind::Immediate) {
    const auto sql = kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
    if (auto r = db.exec(sql); !r) return std::unexpected(std::move(r.error()));
    return Transaction(db);
  }

  // Runs `body` (returning a Result) in one transaction: committed when the body succeeds, rolled
  // back when it or the commit fails. The result is the body's, or the error of BEGIN or COMMIT.
  template <class F>
  static std::invoke_result_t<F&> run(Connection& db, TransactionKind kind, F&& body) {
    auto tx = begin(db, kind);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto result = body();
    if (!result) return result;
    if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return result;
  }
  template <class F>
  static std::invoke_result_t<F&> run(Connection& db, F&& body) {
    return run(db, TransactionKind::Immediate, std::forward<F>(body));
  }

  Transaction(Transaction&& other) noexcept : db_(other.db_), open_(std::exchange(other.open_, false)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }

  proto::Result<void> commit() {
    auto r = db_.exec("COMMIT");
    if (r) open_ = false;
    return r;
  }
  // A failed COMMIT may leave the transaction open, or SQLite may have ended it already: only an
  // open one is rolled back.
  void rollback() {
    if (open_ && db_.in_transaction()) (void)db_.exec("ROLLBACK");
    open_ = false;
  }

 private:
  explicit Transaction(Connection& db) : db_(db), open_(true) {}
  Connection& db_;
  bool open_;
};

}  // namespace orvane::core
