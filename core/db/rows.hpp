#pragma once
// Reading the rows of a statement. A step that fails is the caller's result, never taken for the
// end of the rows.

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/db/sqlite.hpp"

namespace orvane::core {

// Calls `f(row)` for each row in order. `f` returns void, or a Result<void> whose error ends the
// read and is its result.
template <class F>
proto::Result<void> for_each_row(Statement& statement, F&& f) {
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const Statement&>>) {
      f(std::as_const(statement));
    } else if (auto done = f(std::as_const(statement)); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
}

// The type a row reader (`Result<T> reader(const Statement&)`) gives.
template <class Reader>
using RowType = typename std::invoke_result_t<Reader&, const Statement&>::value_type;

// Every row mapped by `reader`, in order; the first failure, of a step or of the reader, is the
// result and the rows before it are dropped. `expected` rows are made room for at once.
template <class Reader>
proto::Result<std::vector<RowType<Reader>>> read_rows(Statement& statement, Reader&& reader, std::size_t expected = 0) {
  std::vector<RowType<Reader>> out;
  out.reserve(expected);
  auto done = for_each_row(statement, [&](const Statement& row) -> proto::Result<void> {
    auto value = reader(row);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The first row mapped by `reader`; none when there is no row.
template <class Reader>
proto::Result<std::optional<RowType<Reader>>> read_first_row(Statement& statement, Reader&& reader) {
  auto more = statement.step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<RowType<Reader>>{};
  auto value = reader(std::as_const(statement));
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<RowType<Reader>>(std::move(*value));
}

}  // namespace orvane::core
