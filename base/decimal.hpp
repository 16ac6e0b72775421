#pragma once
// Unsigned decimals read from outside text: header values, setting values, category rules.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace orvane::base {

// At most one leading "+", then one or more ASCII digits and nothing else (no space, no "-", no
// "0x"); leading zeros count for nothing. Refused when the value does not fit `T`.
template <std::unsigned_integral T = std::uint64_t>
constexpr std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace orvane::base
