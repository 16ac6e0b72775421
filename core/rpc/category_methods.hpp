#pragma once
// The logic of "category.list", "category.create", "category.update" and "category.delete". The
// caller holds the database mutex and, after a successful change, emits "category.changed" with a
// fresh `list_categories`. A record that does not read answers -32602; an engine error -32000.

#include <expected>

#include "base/json/json.hpp"
#include "core/db/database.hpp"
#include "core/rpc/method.hpp"
#include "proto/error.hpp"

namespace orvane::core {

// An array of `Category`, in display order.
std::expected<json::Value, proto::RpcError> rpc_category_list(Database& db);

// {"id": the new category's id}.
std::expected<json::Value, proto::RpcError> rpc_category_create(Database& db, const json::Value& params);

// {"ok": true}.
std::expected<json::Value, proto::RpcError> rpc_category_update(Database& db, const json::Value& params);
std::expected<json::Value, proto::RpcError> rpc_category_delete(Database& db, const json::Value& params);

namespace rpc {
// The rows of the "category.*" methods, through the engine's category operations.
MethodRows category_methods();
}  // namespace rpc

}  // namespace orvane::core
