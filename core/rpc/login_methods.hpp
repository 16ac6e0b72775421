#pragma once
// The "logins.*" methods: site logins and the proxy password. No answer carries a password.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows login_methods();

}  // namespace orvane::core::rpc
