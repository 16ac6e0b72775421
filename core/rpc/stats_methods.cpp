/*
 * Answers the traffic report and the quota status by wrapping the manager in a `ManagerTraffic`
 * for the length of one call and turning the record computed from it into JSON; the row table ties
 * each handler to its method name.
 */
#include "core/rpc/stats_methods.hpp"

#include <array>

#include "core/manager/manager.hpp"
#include "core/manager/traffic_host.hpp"
#include "core/quota/quota.hpp"
#include "core/stats/stats.hpp"
#include "proto/stats_records.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

// Other names of either family answer as unknown methods, as the dispatch does for any name.
asio::awaitable<RpcResult> stats_get(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::StatsParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  ManagerTraffic traffic(*m);
  auto report = stats_report(traffic, p->period);
  // Params that do not read have already answered above; a failure of the report itself answers as
  // an engine error.
  if (!report) co_return engine_error(report.error());
  co_return json::to_json_value(*report);
}

asio::awaitable<RpcResult> quota_get(std::shared_ptr<Manager> m, json::Value) {
  ManagerTraffic traffic(*m);
  co_return json::to_json_value(quota_info(traffic));
}

constexpr std::array<MethodRow, 2> kStatsRows{{
    {"quota.get", &quota_get},
    {"stats.get", &stats_get},
}};

}  // namespace

MethodRows stats_methods() { return kStatsRows; }

}  // namespace orvane::core::rpc
