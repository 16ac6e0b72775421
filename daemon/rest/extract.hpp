#pragma once
// Readers of what a request carries besides its headers: the query of the two routes that take
// one, the JSON body and a path segment. Each refusal is the plain-text answer a caller gets.

#include <expected>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "daemon/rest/http.hpp"

namespace orvane::daemon::rest {

// The params of "download.list" from a `ListQuery` (state, category, queue, search, offset,
// limit); absent keys as null.
std::expected<json::Value, Response> list_params_from_query(std::string_view query);

// `delete_files` of a `DeleteQuery`: exactly "true" or "false", false when absent.
std::expected<bool, Response> delete_files_from_query(std::string_view query);

// The body as one JSON value, given a JSON content type.
std::expected<json::Value, Response> json_body(const Request& request);

// A path segment percent-decoded, as UTF-8 text.
std::expected<std::string, Response> path_text(std::string_view segment);

// Percent-decoding; with `plus_is_space`, '+' is a space (form encoding). Invalid escapes stay.
std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace orvane::daemon::rest
