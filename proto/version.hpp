#pragma once

#include <string_view>

namespace orvane::proto {

// The version every program of this system reports.
inline constexpr std::string_view kVersion = "1.0.8";

}  // namespace orvane::proto
