#pragma once
// "stats.get" and "quota.get": the traffic statistics and the quota status.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows stats_methods();

}  // namespace orvane::core::rpc
