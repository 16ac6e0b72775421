#pragma once
// The method switch of the aria2-compatible endpoint: the "token:" rule, then each method read
// from and carried out on the engine (changes go through the engine's own method dispatch).

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.hpp"
#include "daemon/rest/guard.hpp"

namespace orvane::core {
class Manager;
}

namespace orvane::daemon::rest::aria2 {

// What the /jsonrpc handlers of one router share; never changed while the router lives.
struct Aria2State {
  std::shared_ptr<core::Manager> manager;
  Access access;  // the API token and the two Host values
};

// A result value, or an error object {"code":1,"message":...}.
using Outcome = std::expected<json::Value, json::Value>;

// Runs one call: `params` is the request's parameter list (an array).
boost::asio::awaitable<Outcome> dispatch_aria2_method(const Aria2State& state, std::string method,
                                                      json::Value params);

// The names the switch answers, in the order "system.listMethods" gives them.
std::span<const std::string_view> aria2_method_names();

}  // namespace orvane::daemon::rest::aria2
