#pragma once
// Small Unicode helpers on UTF-8 text.

#include <string>
#include <string_view>

namespace orvane::base {

// True when `c` has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes leading / trailing / both Unicode white space (the White_Space property, not only ASCII).
// Bytes that are not valid UTF-8 are never removed.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

bool is_valid_utf8(std::string_view text);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One scalar of UTF-8 at byte `at` (< text.size()), decoded strictly (no overlongs, surrogates or
// values past U+10FFFF). An ill-formed sequence gives U+FFFD, `valid` false and the length of its
// longest well-formed start (at least 1), so a loop replaces each bad part once.
struct Utf8Scalar {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Scalar decode_utf8(std::string_view text, std::size_t at);

void append_utf8(std::string& out, char32_t code_point);

// `text` with every ill-formed part replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// ASCII letters folded to lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// The order of `ascii_lower(a) < ascii_lower(b)`, without building either.
bool ascii_iless(std::string_view a, std::string_view b);

// Full Unicode lower-casing (root locale), the sort key of names shown in lists.
std::string unicode_lower(std::string_view text);

}  // namespace orvane::base
