#include "core/rpc/maintenance_methods.hpp"

#include <array>

#include "core/manager/manager.hpp"
#include "proto/queue_params.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

// Listing walks the download folders: the pool, not a runtime thread. The jobs hold a reference;
// the awaiting frame keeps the manager alive.
asio::awaitable<RpcResult> system_orphans(std::shared_ptr<Manager> m, json::Value) {
  auto job = [&manager = *m] { return manager.list_orphan_files(); };
  auto found = co_await m->in_pool(std::move(job));
  if (!found) co_return engine_error(found.error());
  co_return json::to_json_value(*found);
}

asio::awaitable<RpcResult> system_clean_orphans(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::PathsParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto job = [&manager = *m, paths = std::move(p->paths)] { return manager.clean_orphans(paths); };
  auto deleted = co_await m->in_pool(std::move(job));
  if (!deleted) co_return engine_error(deleted.error());
  co_return json::Value{{"deleted", *deleted}};
}

asio::awaitable<RpcResult> system_cancel_action(std::shared_ptr<Manager> m, json::Value) {
  m->cancel_pending_action();
  co_return ok_or_error({});
}

constexpr std::array<MethodRow, 3> kMaintenanceRows{{
    {"system.orphans", &system_orphans},
    {"system.cleanOrphans", &system_clean_orphans},
    {"system.cancelAction", &system_cancel_action},
}};

}  // namespace

MethodRows maintenance_methods() { return kMaintenanceRows; }

}  // namespace orvane::core::rpc
