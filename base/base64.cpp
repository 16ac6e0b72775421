/*
 * Converts between bytes and Base64 text. The encoder maps each 6-bit group through the alphabet,
 * three bytes to four characters. The decoder uses the inverse table, built at compile time from
 * that same alphabet, and accepts only text the encoder could have written.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace orvane::base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t kInvalid = -1;

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    // The cast keeps the index in 0-255 where `char` is signed.
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, whose 6-bit groups 19, 22, 5, 46 give "TWFu".
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                            static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 0x3F];
    out += kAlphabet[(n >> 6) & 0x3F];
    out += kAlphabet[n & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two symbols, the last 4 bits being zero: "M" gives "TQ==".
  if (rest == 1) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 0x3F];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 0x3F];
    out += kAlphabet[(n >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A non-empty text has at least 4 characters here, so `size() - 2` is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data_end = text.size() - padding;
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    // '=' has no table entry, so one before the padding lands here too.
    const std::int8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    // Four symbols make 24 bits, three whole bytes; clearing `acc` starts the next group.
    if (i % 4 == 3) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
    }
  }
  // Nonzero unused bits would let several texts decode to the same bytes.
  if (padding == 2) {
    // Two symbols hold 12 bits, 8 of them data: "TQ==" gives 0x4D0 and so 0x4D, while "TR=="
    // leaves a 1 in the low bits and is refused.
    if ((acc & 0x0F) != 0) return std::nullopt;
    out += static_cast<char>(acc >> 4);
  } else if (padding == 1) {
    // Three symbols hold 18 bits, 16 of them data, so two are left over.
    if ((acc & 0x03) != 0) return std::nullopt;
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

}  // namespace orvane::base
