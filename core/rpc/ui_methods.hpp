#pragma once
// The "ui.*" methods: requests passed on to the user interface as events.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows ui_methods();

}  // namespace orvane::core::rpc
