#pragma once
// The checks an add and a media request share: caller folders and request headers.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "proto/error.hpp"

namespace orvane::core {

// A folder given by a caller: absolute, without "." and ".." steps or a trailing "/".
proto::Result<std::string> absolute_caller_dir(const std::string& dir);
// Valid header pairs in lower case, then the cookie and referrer; for media requests.
std::map<std::string, std::string> header_pairs_to_map(const std::map<std::string, std::string>& headers,
                                                       const std::optional<std::string>& cookies,
                                                       const std::optional<std::string>& referer);
// An HTTP field name (a token) and a field value (no control byte but tab).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
// Whether a header is a request secret that never goes into the database.
bool is_secret_header(std::string_view name);

}  // namespace orvane::core
