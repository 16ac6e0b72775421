#pragma once
// What stands between a connection and the routes: the guard of every /api/v1 route (no web
// pages, only the two local Host names, the access token), the JSON refusal it answers with, and
// the four headers every answer of the listener carries.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/rest/http.hpp"

namespace orvane::daemon::rest {

// The token and Host values one router was built with; shared by all its requests, never changed.
struct Access {
  std::shared_ptr<const std::string> token;
  std::shared_ptr<const std::array<std::string, 2>> allowed_hosts;
};

// "127.0.0.1:{port}" and "localhost:{port}".
Access make_access(std::uint16_t port, std::string token);

// The refusal of a request that may not reach `/api/v1`, or none when it may.
std::optional<Response> authorize_request(const Access& access, const Request& request);

// The first entry of the first Sec-WebSocket-Protocol header that begins with "bearer.", trimmed
// (prefix included), or none.
std::optional<std::string_view> bearer_from_subprotocol(const Request& request);

// Whether `candidate` equals `token`, in a time that depends on the length only; an empty token
// matches nothing.
bool token_matches(std::string_view candidate, std::string_view token);

// Whether the first Host header names one of `allowed` exactly.
bool host_allowed(const Request& request, const std::array<std::string, 2>& allowed);

// {"error":{"code":-32000,"message":...,"reason":...}} with `status`.
Response rest_error_response(http::status status, std::string_view reason, std::string_view message);

// Sets the four fixed headers, replacing any of the same name.
void add_security_headers(Response& response);

}  // namespace orvane::daemon::rest
