#pragma once
// The "net.*" methods: what the machine offers to download through.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows network_methods();

}  // namespace orvane::core::rpc
