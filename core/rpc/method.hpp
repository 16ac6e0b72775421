#pragma once
// A row of the method table. Each family of methods (a file of core/rpc/) exposes its rows;
// dispatch.cpp puts the table together from them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.hpp"
#include "core/rpc/reply.hpp"

namespace orvane::core {

class Manager;

using MethodHandler = boost::asio::awaitable<RpcResult> (*)(std::shared_ptr<Manager>, json::Value);

// A method that also writes its result's text itself, for results so large that building them as a
// value first costs more than the rest of the request. Its bytes are those of the value handler's
// result as `json::dump` writes it.
using TextHandler = boost::asio::awaitable<RpcText> (*)(std::shared_ptr<Manager>, json::Value);

// A method also served by the local REST listener. The listener keeps one way of turning a request
// into params per `RestParams`; the route itself is the method's.
enum class RestVerb : std::uint8_t { Get, Post, Patch, Delete };
enum class RestParams : std::uint8_t {
  ListQuery,           // the list filters from the query string
  Created,             // the body as it is; success answers 201
  Id,                  // {"id": the path's id}
  BodyWithId,          // the body (an object), its "id" the path's
  Ids,                 // {"ids": [the path's id]}
  IdsAndDeleteFiles,   // the same with "delete_files" from the query
  None,                // {}
};
struct RestRoute {
  RestVerb verb;
  std::string_view pattern;  // the router's form: "/api/v1/downloads/:id"
  RestParams params;
};

struct MethodRow {
  std::string_view name;
  MethodHandler handler;  // null: the operation is not built into this engine yet
  TextHandler text = nullptr;
  // Answers from memory or one short read and never waits: the socket's reader runs it itself, on
  // the client's thread, so its reply goes out without a hop to another thread.
  bool at_once = false;
  std::optional<RestRoute> rest = std::nullopt;
};

using MethodRows = std::span<const MethodRow>;

}  // namespace orvane::core
