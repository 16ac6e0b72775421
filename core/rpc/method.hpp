#pragma once
// A row of the method table. Each family of methods (a file of core/rpc/) exposes its rows;
// dispatch.cpp puts the table together from them.

#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.hpp"
#include "core/rpc/reply.hpp"

namespace orvane::core {

class Manager;

using MethodHandler = boost::asio::awaitable<RpcResult> (*)(std::shared_ptr<Manager>, json::Value);

struct MethodRow {
  std::string_view name;
  MethodHandler handler;  // null: the operation is not built into this engine yet
};

using MethodRows = std::span<const MethodRow>;

// A method that also writes its result's text itself, for results so large that building them as a
// value first costs more than the rest of the request. Its bytes are those of the value handler's
// result as `json::dump` writes it.
using TextHandler = boost::asio::awaitable<RpcText> (*)(std::shared_ptr<Manager>, json::Value);

struct TextMethodRow {
  std::string_view name;
  TextHandler handler;
};

using TextMethodRows = std::span<const TextMethodRow>;

}  // namespace orvane::core
