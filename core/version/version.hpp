#pragma once
// What the engine says about itself in replies, crash files and support reports.

#include <string>
#include <string_view>

#include "proto/version.hpp"

namespace orvane::core {

using proto::kVersion;
inline constexpr std::string_view kOs = "linux";

// The processor architecture as the kernel names it ("x86_64", "aarch64").
std::string machine_arch();

}  // namespace orvane::core
