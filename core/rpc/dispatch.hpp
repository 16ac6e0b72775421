#pragma once
// The one place where a method call becomes an engine operation.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.hpp"
#include "core/rpc/method.hpp"
#include "proto/error.hpp"

namespace orvane::core {

class Manager;

// Runs `method` with `params` (null when the request had none). Every name of the method table runs
// its method; every other name answers -32601 "unknown method: {method}".
boost::asio::awaitable<RpcResult> dispatch_rpc(std::shared_ptr<Manager> manager, std::string method,
                                               json::Value params);

// The same with the result as its text, the bytes of `json::dump` of `dispatch_rpc`'s value: the
// socket sends this text.
boost::asio::awaitable<RpcText> dispatch_rpc_text(std::shared_ptr<Manager> manager, std::string method,
                                                  json::Value params);

// True when the part of `method` before its first "." equals one of `families`.
bool method_family_is(std::string_view method, std::span<const std::string_view> families);

proto::RpcError unknown_method_error(std::string_view method);

// Every method name of the engine, in table order.
std::span<const std::string_view> method_names();
// Whether `method` is in the table and its operation is built into this engine.
bool method_is_wired(std::string_view method);
// Whether the socket's reader answers `method` itself (its row's `at_once`).
bool method_answered_at_once(std::string_view method);
// Every row, in table order: the REST listener takes its routes from here.
std::span<const MethodRow> method_table();

}  // namespace orvane::core
