#pragma once
// The number of an enumeration's enumerators, counted by the compiler, so a table kept in an
// enumeration's order can be checked against it at compile time (a new enumerator without its
// row, or a row too many, fails the build):
//
//   static_assert(kRows.size() == proto::enum_count<Kind>());

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace orvane::proto {
namespace detail {

// g++ spells a value that names an enumerator by its name, any other as a cast: "(E)7".
template <auto V>
constexpr bool names_an_enumerator() {
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  constexpr auto at = signature.rfind("V = ");
  static_assert(at != std::string_view::npos);
  return signature[at + 4] != '(';
}

template <class E, std::size_t... I>
constexpr std::size_t leading_enumerators(std::index_sequence<I...>) {
  constexpr std::array<bool, sizeof...(I)> named{names_an_enumerator<static_cast<E>(I)>()...};
  std::size_t count = 0;
  while (count < named.size() && named[count]) ++count;
  return count;
}

}  // namespace detail

// The enumerators 0, 1, 2, ... of `E` up to the first value that names none (at most `Max`).
template <class E, std::size_t Max = 128>
constexpr std::size_t enum_count() {
  return detail::leading_enumerators<E>(std::make_index_sequence<Max>{});
}

// True when `names` holds one name, none empty, for every enumerator of `E`: the check beside
// each table of enumeration names.
template <class E, std::size_t N>
constexpr bool names_every_enumerator(const std::array<std::string_view, N>& names) {
  if (N != enum_count<E>()) return false;
  for (const auto name : names) {
    if (name.empty()) return false;
  }
  return true;
}

}  // namespace orvane::proto
