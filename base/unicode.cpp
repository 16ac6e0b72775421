/*
 * Decodes and encodes UTF-8, and builds trimming, validation, repair and case folding on that.
 * decode_utf8 alone decides what is well formed: trimming and validation reach it through
 * decode_at, which turns a bad sequence into an empty optional, while to_valid_utf8 uses the
 * reported length to step over it. The ASCII helpers work on single bytes, so they ignore the
 * locale and leave multi-byte characters intact. The trim functions return views into the caller's
 * text.
 */
#include "base/unicode.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orvane::base {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};


// `at` must be below text.size(), because decode_utf8 reads that byte unchecked.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
  const Utf8Scalar s = decode_utf8(text, at);
  if (!s.valid) return std::nullopt;
  return Decoded{s.code_point, s.length};
}

// The code point ending exactly at the end of `text`, if the tail is well formed.
std::optional<Decoded> decode_last(std::string_view text) {
  // Tries ever longer tails, up to UTF-8's four bytes. For C2 A0, the tail A0 is a bare
  // continuation byte and fails, then C2 A0 decodes with length 2.
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    auto d = decode_at(text, text.size() - length);
    // A tail can begin with a complete shorter character followed by stray bytes, such as 'a' then
    // 0x80. Requiring the full length refuses it.
    if (d && d->length == length) return d;
  }
  return std::nullopt;
}

constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

constexpr char to_ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Utf8Scalar decode_utf8(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    // A lower second byte would make an overlong form of a value below U+0800.
    if (b0 == 0xE0) lo = 0xA0;
    // A higher second byte would give a surrogate, U+D800 to U+DFFF.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    // A lower second byte would encode a value below U+10000, which fits in three bytes.
    if (b0 == 0xF0) lo = 0x90;
    // A higher second byte would pass U+10FFFF.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= text.size()) return {kReplacementCharacter, k, false};
    const auto b = static_cast<unsigned char>(text[at + k]);
    // The offending byte is not counted in the length, so it is decoded afresh: E2 82 41 reports
    // length 2 and the 'A' survives.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {kReplacementCharacter, k, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length, true};
}

// Expects a valid scalar value and does not test for surrogates or values past U+10FFFF. U+FFFD
// becomes EF BF BD.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The second range ends at U+200A because the zero width space, U+200B, lacks the
      // White_Space property.
      return (c >= 0x0009 && c <= 0x000D) || (c >= 0x2000 && c <= 0x200A);
  }
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    auto d = decode_at(text, 0);
    if (!d || !is_unicode_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    auto d = decode_last(text);
    if (!d || !is_unicode_space(d->code_point)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto d = decode_at(text, at);
    if (!d) return false;
    at += d->length;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_iless(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    // As std::string compares: bytes as unsigned.
    const auto x = static_cast<unsigned char>(to_ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(to_ascii_lower(b[i]));
    if (x != y) return x < y;
  }
  // When one text is a prefix of the other, the shorter sorts first.
  return a.size() < b.size();
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Only a first estimate: a replacement takes three bytes and may stand for a single bad one.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto s = decode_utf8(text, at);
    if (s.valid) {
      out.append(text.substr(at, s.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    // The length is at least 1 even for a bad sequence, so the loop always advances.
    at += s.length;
  }
  return out;
}

// The root locale keeps language-specific rules, such as the Turkish dotless i, out of the result.
// The length is passed as 32 bits, so the text must fit in that.
std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace orvane::base
