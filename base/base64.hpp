#pragma once
// Base64 of RFC 4648 section 4 (standard alphabet, "=" padding).

#include <optional>
#include <string>
#include <string_view>

namespace orvane::base {

std::string base64_encode(std::string_view bytes);

// Strict: the length is a multiple of 4, padding only at the end, no white space or other
// characters, and the unused bits of the last symbol are zero. Anything else gives none.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvane::base
