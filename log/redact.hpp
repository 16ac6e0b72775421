#pragma once
// Masks credentials in log text before it is stored or printed.

#include <string>
#include <string_view>

namespace orvane::log {

// Applies the fixed, ordered redaction rules to `text`. Never fails; a text with nothing to mask
// comes back byte-identical, and redacting the result again changes nothing. Any thread may call
// it at any time; the patterns are compiled once, on the first call.
std::string redact(std::string_view text);

}  // namespace orvane::log
