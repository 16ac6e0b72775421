#pragma once
// Copies of small, seldom written tables kept beside the connection. Each copy is stamped with the
// change counts of the tables it was read from; SQLite's pre-update hook counts every row this
// connection inserts, updates or deletes (cascades and changes later rolled back included), so a copy
// whose stamp still matches holds what a read would give. The engine is its database's only writer.

#include <any>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/db/sqlite.hpp"

namespace orvane::core {

class TableMemo {
 public:
  void count_change(std::string_view table);
  // The sum of the tables' change counts: equal sums mean none of them changed in between.
  std::uint64_t stamp(std::initializer_list<std::string_view> tables) const;

  template <class T>
  const T* find(std::string_view key, std::uint64_t stamp) const {
    const auto it = copies_.find(key);
    if (it == copies_.end() || !it->second.reusable || it->second.stamp != stamp) return nullptr;
    return std::any_cast<T>(&it->second.value);
  }
  // A copy that is not `reusable` is only held for its reader; find never gives it out.
  template <class T>
  const T& keep(std::string_view key, std::uint64_t stamp, bool reusable, T value) {
    auto it = copies_.find(key);
    if (it == copies_.end()) it = copies_.emplace(std::string(key), Copy{}).first;
    it->second.stamp = stamp;
    it->second.reusable = reusable;
    it->second.value = std::move(value);
    return *std::any_cast<T>(&it->second.value);
  }

 private:
  struct Copy {
    std::uint64_t stamp = 0;
    bool reusable = false;
    std::any value;
  };
  std::map<std::string, std::uint64_t, std::less<>> changes_;
  std::map<std::string, Copy, std::less<>> copies_;
};

// `read(db)` gives a `proto::Result<T>`; its value is kept under `key` and handed out again until one of
// `tables` changes. The pointer is good until the next read of `key`, so only under the lock that
// guards the connection. What is read inside a transaction is not handed out again: the transaction
// may still roll back.
template <class T, class Read>
proto::Result<const T*> memoized(Connection& db, std::string_view key, std::initializer_list<std::string_view> tables,
                                 Read&& read) {
  TableMemo& memo = db.memo();
  const std::uint64_t stamp = memo.stamp(tables);
  if (const T* kept = memo.find<T>(key, stamp)) return kept;
  proto::Result<T> fresh = read(db);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return &memo.keep(key, stamp, !db.in_transaction(), std::move(*fresh));
}

// The same, as a copy of its own.
template <class T, class Read>
proto::Result<T> read_memoized(Connection& db, std::string_view key, std::initializer_list<std::string_view> tables,
                               Read&& read) {
  auto kept = memoized<T>(db, key, tables, std::forward<Read>(read));
  if (!kept) return std::unexpected(std::move(kept.error()));
  return **kept;
}

}  // namespace orvane::core
