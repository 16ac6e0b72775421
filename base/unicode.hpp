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

// ASCII letters folded to lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace orvane::base
