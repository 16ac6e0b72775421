#pragma once
// The REST resources: each turns a request into the params of one engine method, runs it through
// the same dispatch as the local socket, and maps its result or error onto an HTTP answer.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.hpp"
#include "async/cancel.hpp"
#include "daemon/rest/guard.hpp"
#include "daemon/rest/router.hpp"
#include "proto/error.hpp"

namespace orvane::core {
class Manager;
}

namespace orvane::daemon::rest {

// What the /api/v1 routes of one router share. Built anew for every pass of the listener.
struct RestState {
  std::shared_ptr<core::Manager> manager;
  Access access;
  core::CancellationToken cancel;  // fires when the listener restarts
};

// Runs `method` and answers its result (200) or its error: 404 for "not_found", 400 for -32602 or
// "invalid", else 500, with {"error": RpcError}.
boost::asio::awaitable<Response> call_rpc_for_rest(std::shared_ptr<core::Manager> manager, std::string method,
                                                   json::Value params);

// The status an error of a method answers with.
http::status rest_status_of(const proto::RpcError& error);

// Registers the download and queue resources and the OpenAPI document, guarded by `state`.
void add_rest_resources(Router& router, const RestState& state);

}  // namespace orvane::daemon::rest
