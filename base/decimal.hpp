#pragma once
// Decimals read from outside text: header values, setting values, category rules, the numbers of
// manifests and of the helpers' output.

#include <charconv>
#include <cmath>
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

// A decimal floating-point number, all of the text (one leading "+" allowed, no space), finite.
inline std::optional<double> parse_float(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace orvane::base
