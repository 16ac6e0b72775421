/*
 * Answers category requests in two ways with the same replies: free functions that work straight
 * on a `Database`, and coroutine handlers that go through the `Manager`. On both paths parameters
 * are read first, a failed read returns before any change is tried, and engine errors are turned
 * into RPC errors. The rows at the end expose only the `Manager` handlers to the method table.
 */
#include "core/rpc/category_methods.hpp"

#include <array>

#include "base/json/record.hpp"
#include "core/categories/categories.hpp"
#include "core/manager/manager.hpp"
#include "core/rpc/reply.hpp"
#include "proto/params.hpp"

namespace orvane::core {
namespace {

using Reply = std::expected<json::Value, proto::RpcError>;

// Shared by create and update; `mode` picks both the engine operation and the shape of the answer.
Reply save(Database& db, const json::Value& params, CategorySave mode) {
  auto p = read_params<proto::CategorySaveParams>(params);
  if (!p) return std::unexpected(std::move(p.error()));
  auto id = save_category(db, *p, mode);
  if (!id) return std::unexpected(proto::rpc_error_from_engine(id.error()));
  // An update answers {"ok": true} and drops the returned id; a create whose id is 12 answers
  // {"id": 12}.
  if (mode == CategorySave::Update) return ok_value();
  json::Value v = json::Value::object();
  v["id"] = *id;
  return v;
}

}  // namespace

Reply rpc_category_list(Database& db) {
  auto list = list_categories(db);
  if (!list) return std::unexpected(proto::rpc_error_from_engine(list.error()));
  return json::to_json_value(*list);
}

Reply rpc_category_create(Database& db, const json::Value& params) { return save(db, params, CategorySave::Create); }

Reply rpc_category_update(Database& db, const json::Value& params) { return save(db, params, CategorySave::Update); }

Reply rpc_category_delete(Database& db, const json::Value& params) {
  auto p = read_params<proto::RowIdParams>(params);
  if (!p) return std::unexpected(std::move(p.error()));
  if (auto done = delete_category(db, p->id); !done) return std::unexpected(proto::rpc_error_from_engine(done.error()));
  return ok_value();
}

namespace rpc {
namespace {

namespace asio = boost::asio;

// The parameters are accepted unnamed and not read, so nothing in them can make a list fail.
asio::awaitable<RpcResult> category_list(std::shared_ptr<Manager> m, json::Value) {
  auto list = m->categories();
  if (!list) co_return std::unexpected(proto::rpc_error_from_engine(list.error()));
  co_return json::to_json_value(*list);
}

// The engine announces a change with the whole list.
RpcResult save_through(Manager& m, const json::Value& params, CategorySave mode) {
  auto p = read_params<proto::CategorySaveParams>(params);
  if (!p) return std::unexpected(std::move(p.error()));
  auto id = m.save_category(*p, mode);
  if (!id) return std::unexpected(proto::rpc_error_from_engine(id.error()));
  // The same split as in `save`: both paths have to keep the same answer shapes.
  if (mode == CategorySave::Update) return ok_value();
  json::Value v = json::Value::object();
  v["id"] = *id;
  return v;
}

asio::awaitable<RpcResult> category_create(std::shared_ptr<Manager> m, json::Value params) {
  // `save_through` is no coroutine and finishes before this one returns, so its references to `*m`
  // and `params`, both held by this frame, stay valid.
  co_return save_through(*m, params, CategorySave::Create);
}

asio::awaitable<RpcResult> category_update(std::shared_ptr<Manager> m, json::Value params) {
  co_return save_through(*m, params, CategorySave::Update);
}

asio::awaitable<RpcResult> category_delete(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::RowIdParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (auto done = m->delete_category(p->id); !done) co_return std::unexpected(proto::rpc_error_from_engine(done.error()));
  co_return ok_value();
}

constexpr std::array<MethodRow, 4> kCategoryRows{{
    {"category.list", &category_list},
    {"category.create", &category_create},
    {"category.update", &category_update},
    {"category.delete", &category_delete},
}};

}  // namespace

MethodRows category_methods() { return kCategoryRows; }

}  // namespace rpc

}  // namespace orvane::core
