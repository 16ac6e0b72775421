#include "core/rpc/sync_methods.hpp"

#include <array>

#include "core/manager/manager.hpp"
#include "core/manager/sync_pass.hpp"
#include "proto/download_params.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

// Params that do not read as `IdsParams` ask for every due download, not for an error.
asio::awaitable<RpcResult> download_sync_check(std::shared_ptr<Manager> m, json::Value params) {
  std::optional<std::vector<std::string>> ids;
  if (auto p = json::read_record<proto::IdsParams>(params)) ids = std::move(p->ids);
  m->spawn_task(run_sync_check(m, std::move(ids)), "sync check");
  co_return ok_value();
}

constexpr std::array<MethodRow, 1> kSyncRows{{
    {"download.syncCheck", &download_sync_check},
}};

}  // namespace

MethodRows sync_methods() { return kSyncRows; }

}  // namespace orvane::core::rpc
