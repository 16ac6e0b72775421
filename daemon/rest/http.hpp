#pragma once
// The HTTP messages of the local listener and the plain answers every layer builds.

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/json/json.hpp"

namespace orvane::daemon::rest {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The largest request body read whole, for every route.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

inline constexpr char kJsonType[] = "application/json";
inline constexpr char kPlainTextType[] = "text/plain; charset=utf-8";

Response empty_response(http::status status);
Response text_response(http::status status, std::string text);
Response json_response(http::status status, const json::Value& body);

}  // namespace orvane::daemon::rest
