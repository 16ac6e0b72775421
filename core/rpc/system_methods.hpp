#pragma once
// The "system.*" methods of the engine itself: its facts, the UI handshake, free disk space and shutdown.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows system_methods();

}  // namespace orvane::core::rpc
