#pragma once
// The "log.*" methods over the log store: queries and support reports.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows log_methods();

}  // namespace orvane::core::rpc
