#pragma once

#include <string_view>

#include "orvane_version.hpp"  // ORVANE_VERSION, generated from the project's version

namespace orvane::proto {

// The version every program of this system reports.
inline constexpr std::string_view kVersion = ORVANE_VERSION;

}  // namespace orvane::proto
