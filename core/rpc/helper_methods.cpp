#include "core/rpc/helper_methods.hpp"

#include <array>

#include "core/helpers/locate.hpp"
#include "core/helpers/updates.hpp"
#include "core/manager/helper_host.hpp"
#include "proto/helper_params.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

asio::awaitable<RpcResult> helpers_status_method(std::shared_ptr<Manager> m, json::Value) {
  auto rows = co_await helpers_status(fresh_helper_host(std::move(m)));
  json::Value answer = json::Value::array();
  for (const auto& row : rows) answer.push_back(to_json(row));
  co_return answer;
}

asio::awaitable<RpcResult> helpers_update_method(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::HelpersUpdateParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto names = p->names ? std::move(*p->names) : default_helper_names();
  co_return ok_or_error(co_await helpers_update(fresh_helper_host(std::move(m)), std::move(names)));
}

constexpr std::array<MethodRow, 2> kHelperRows{{
    {"helpers.status", &helpers_status_method},
    {"helpers.update", &helpers_update_method},
}};

}  // namespace

MethodRows helper_methods() { return kHelperRows; }

}  // namespace orvane::core::rpc
