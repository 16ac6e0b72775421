#pragma once
// "grabber.*": runs of the site grabber and the saved projects.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows grabber_methods();

}  // namespace orvane::core::rpc
