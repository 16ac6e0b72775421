#pragma once
// Lower-case hexadecimal of bytes, as digests and nonces are written.

#include <string>
#include <string_view>

namespace orvane::base {

inline std::string hex_lower(std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    text += kDigits[b >> 4];
    text += kDigits[b & 0xf];
  }
  return text;
}

}  // namespace orvane::base
