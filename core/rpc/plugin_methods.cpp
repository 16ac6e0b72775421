#include "core/rpc/plugin_methods.hpp"

#include <array>

#include "core/manager/manager.hpp"
#include "core/plugins/registry.hpp"
#include "proto/download_params.hpp"
#include "proto/plugin_records.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

asio::awaitable<RpcResult> plugin_list(std::shared_ptr<Manager> m, json::Value) {
  co_return json::to_json_value(plugins::list_plugins(m->data_dir()));
}

// Compiling the module and asking its manifest may take a while: in the blocking pool.
asio::awaitable<RpcResult> plugin_install(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::PluginInstallParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto install = [dir = m->data_dir(), path = std::filesystem::path(p->path)]() -> proto::Result<proto::PluginInfo> {
    try {
      return plugins::install_plugin(dir, path);
    } catch (const std::exception& e) {
      return std::unexpected(proto::EngineError::plugin(e.what()));
    }
  };
  auto info = co_await m->in_pool(std::move(install));
  if (!info) co_return engine_error(info.error());
  co_return json::to_json_value(*info);
}

asio::awaitable<RpcResult> plugin_remove(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::IdParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return ok_or_error(plugins::remove_plugin(m->data_dir(), p->id));
}

constexpr std::array<MethodRow, 3> kPluginRows{{
    {"plugin.list", &plugin_list},
    {"plugin.install", &plugin_install},
    {"plugin.remove", &plugin_remove},
}};

}  // namespace

MethodRows plugin_methods() { return kPluginRows; }

}  // namespace orvane::core::rpc
