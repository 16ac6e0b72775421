#include "core/rpc/login_methods.hpp"

#include <array>

#include "core/logins/logins.hpp"
#include "core/manager/login_host.hpp"
#include "core/manager/manager.hpp"
#include "proto/login_records.hpp"
#include "proto/params.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

asio::awaitable<RpcResult> logins_list(std::shared_ptr<Manager> m, json::Value) {
  ManagerLoginHost host(*m);
  auto logins = list_site_logins(host);
  if (!logins) co_return engine_error(logins.error());
  co_return json::to_json_value(*logins);
}

asio::awaitable<RpcResult> logins_set(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::LoginSetParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  ManagerLoginHost host(*m);
  auto id = co_await save_site_login(host, std::move(*p));
  if (!id) co_return engine_error(id.error());
  co_return json::Value{{"id", *id}};
}

asio::awaitable<RpcResult> logins_delete(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::RowIdParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  ManagerLoginHost host(*m);
  co_return ok_or_error(co_await delete_site_login(host, p->id));
}

// The member "password" directly: anything but a text there is no password.
asio::awaitable<RpcResult> logins_set_proxy_password(std::shared_ptr<Manager> m, json::Value params) {
  std::optional<std::string> password;
  if (params.is_object()) {
    if (auto it = params.find("password"); it != params.end() && it->is_string()) password = it->get<std::string>();
  }
  ManagerLoginHost host(*m);
  co_return ok_or_error(co_await set_proxy_password(host, std::move(password)));
}

constexpr std::array<MethodRow, 4> kLoginRows{{
    {"logins.set", &logins_set},
    {"logins.list", &logins_list},
    {"logins.delete", &logins_delete},
    {"logins.setProxyPassword", &logins_set_proxy_password},
}};

}  // namespace

MethodRows login_methods() { return kLoginRows; }

}  // namespace orvane::core::rpc
