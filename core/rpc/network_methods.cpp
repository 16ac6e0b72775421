#include "core/rpc/network_methods.hpp"

#include <array>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/manager.hpp"
#include "core/net/interfaces.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

asio::awaitable<RpcResult> net_interfaces(std::shared_ptr<Manager> m, json::Value) {
  auto job = [] { return net::list_network_interfaces(); };
  auto adapters = co_await m->try_in_pool(std::move(job));
  if (adapters) co_return net::to_json_value(*adapters);
  log::warn(log_target::kNet, "the network adapters could not be listed", {{"error", adapters.error().display()}});
  co_return json::Value::array();  // never an error: no adapters
}

constexpr std::array<MethodRow, 1> kNetworkRows{{
    {"net.interfaces", &net_interfaces},
}};

}  // namespace

MethodRows network_methods() { return kNetworkRows; }

}  // namespace orvane::core::rpc
