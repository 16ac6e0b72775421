#pragma once
// The maintenance and action methods of "system.*": the orphan files of the download folders and
// the pending end-of-queue action.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows maintenance_methods();

}  // namespace orvane::core::rpc
