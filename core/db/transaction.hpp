#pragma once
// A write transaction that rolls back unless committed, so an error at any step leaves the tables
// as they were.

#include <utility>

#include "core/db/sqlite.hpp"

namespace orvane::core {

class Transaction {
 public:
  static proto::Result<Transaction> begin(Connection& db) {
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
    return Transaction(db);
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
  void rollback() {
    if (open_) (void)db_.exec("ROLLBACK");
    open_ = false;
  }

 private:
  explicit Transaction(Connection& db) : db_(db), open_(true) {}
  Connection& db_;
  bool open_;
};

}  // namespace orvane::core
