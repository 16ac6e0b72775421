#pragma once
// The failed call's errno as an error code.

#include <cerrno>
#include <system_error>

namespace orvane::platform {

inline std::error_code last_errno() { return {errno, std::generic_category()}; }

}  // namespace orvane::platform
