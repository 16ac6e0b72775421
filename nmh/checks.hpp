#pragma once
// The bridge's own tests of what an extension sends, and the name matching that finds an earlier
// failed copy of a download.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "proto/media.hpp"
#include "proto/records.hpp"

namespace orvane::nmh {

// An http(s) address of at most 8192 bytes without control characters or white space.
bool check_url(std::string_view url);
// At most 300 bytes and no white space; the empty text passes.
bool proxy_ok(std::string_view proxy);
// At most 200 bytes and no line break.
bool post_type_ok(std::string_view post_type);
// 1 to 100 bytes of ASCII letters, digits, "+", "-", "." and "_".
bool format_id_ok(std::string_view format_id);

// The host as stored in a host list: trimmed, ASCII letters in lower case; nullopt when it is not
// 1 to 253 bytes of a-z, 0-9, "*", "-" and ".".
std::optional<std::string> normalise_host(std::string_view host);

// The text after the last "/" of the address cut before its first "?" or "#".
std::string name_from_url(std::string_view url);

struct NameKey {
  std::string stem;
  std::string ext;
};
// Lower case, split at the last dot, trailing digits, blanks, "()_-" off the stem, then only its
// letters and digits kept.
NameKey name_key(std::string_view name);

// Whether `item` is an earlier copy, failed on an expired link, of a file of `size` bytes named
// `candidate`.
bool relink_matches(const proto::Download& item, std::uint64_t size, std::string_view candidate);

// The first `count` scalars of `text` (all of it when shorter).
std::string first_chars(std::string_view text, std::size_t count);

bool format_is_better(const proto::MediaFormat& a, const proto::MediaFormat& b);
// One option per picture height (and high frame rate), highest first.
json::Value video_options(const std::vector<proto::MediaFormat>& formats);

}  // namespace orvane::nmh
