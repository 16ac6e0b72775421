#include "core/rpc/log_methods.hpp"

#include <array>

#include "core/diagnostics/report.hpp"
#include "core/diagnostics/store.hpp"
#include "core/manager/diagnostics_host.hpp"
#include "core/manager/manager.hpp"
#include "proto/params.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

asio::awaitable<RpcResult> log_query(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::LogQueryParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto entries = query_logs(*diagnostics_host(m), *p);
  if (!entries) co_return engine_error(entries.error());
  json::Value out = json::Value::array();
  for (const auto& e : *entries) out.push_back(json::to_json_value(e));
  co_return out;
}

asio::awaitable<RpcResult> log_report(std::shared_ptr<Manager> m, json::Value) {
  // The job holds a reference; the awaiting frame keeps the host, and with it the manager, alive.
  const auto host = diagnostics_host(m);
  auto job = [&host = *host, now = m->unix_seconds()] { return write_support_report(host, now); };
  auto path = co_await m->in_pool(std::move(job));
  if (!path) co_return engine_error(path.error());
  co_return json::Value{{"path", std::move(*path)}};
}

constexpr std::array<MethodRow, 2> kLogRows{{
    {"log.query", &log_query},
    {"log.report", &log_report},
}};

}  // namespace

MethodRows log_methods() { return kLogRows; }

}  // namespace orvane::core::rpc
