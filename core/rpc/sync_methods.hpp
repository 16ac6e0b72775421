#pragma once
// "download.syncCheck": a sync pass started in the background.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows sync_methods();

}  // namespace orvane::core::rpc
