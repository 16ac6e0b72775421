#pragma once
// The HTTP side of the aria2-compatible endpoint at /jsonrpc: its own Host check (no REST guard,
// any Origin), one JSON-RPC message or a batch, the replies in one 200 answer, and CORS for web
// pages. The token is the method switch's business.

#include <boost/asio/awaitable.hpp>

#include "base/json/json.hpp"
#include "daemon/rest/aria2_methods.hpp"
#include "daemon/rest/router.hpp"

namespace orvane::daemon::rest::aria2 {

// Registers POST and OPTIONS of /jsonrpc, outside the REST guard.
void add_aria2_routes(Router& router, const Aria2State& state);

// The answer to a POST of `request`, its body read whole.
boost::asio::awaitable<Response> handle_aria2_post(const Aria2State& state, const Request& request);

// The reply object of one message (any JSON value).
boost::asio::awaitable<json::Value> handle_aria2_request(const Aria2State& state, const json::Value& message);

// 204 with the CORS headers.
Response aria2_preflight();

void add_cors_headers(Response& response);

}  // namespace orvane::daemon::rest::aria2
