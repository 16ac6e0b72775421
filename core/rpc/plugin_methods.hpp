#pragma once
// "plugin.list", "plugin.install", "plugin.remove": the plugins of the data directory.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows plugin_methods();

}  // namespace orvane::core::rpc
