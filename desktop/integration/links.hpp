#pragma once
// Links the desktop takes from outside: copied text and the program's own deep links.

#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace orvane::desktop {

inline constexpr std::size_t kLongestLink = 8192;

// The one http or https address with a host that `text` is (white space around it allowed), in
// the parser's serialisation; none for anything else.
std::optional<std::string> extract_http_link(std::string_view text);

// The copied `text` as a link to offer: one whose last path segment ends in one of the
// white-space separated `extensions` (leading dots ignored, letter case ignored).
std::optional<std::string> clipboard_link_offer(std::string_view text, std::string_view extensions);

// The link a deep link "orvane://add?url=<form-encoded link>" carries; none for any other URL.
std::optional<std::string> parse_deep_link(const base::Url& url);
// The same from a command-line argument.
std::optional<std::string> parse_deep_link_text(std::string_view text);

}  // namespace orvane::desktop
