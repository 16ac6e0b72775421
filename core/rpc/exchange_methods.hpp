#pragma once
// "import.preview", "import.run" and "export.run": download lists in and out of the engine.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows exchange_methods();

}  // namespace orvane::core::rpc
