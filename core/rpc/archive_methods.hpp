#pragma once
// "archive.extract": unpacking a finished archive download in the background.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows archive_methods();

}  // namespace orvane::core::rpc
