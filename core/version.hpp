#pragma once
// What the engine says about itself in replies, crash files and support reports.

#include <string>
#include <string_view>

namespace orvane::core {

inline constexpr std::string_view kVersion = "1.0.8";
inline constexpr std::string_view kOs = "linux";

// The processor architecture as the kernel names it ("x86_64", "aarch64").
std::string machine_arch();

}  // namespace orvane::core
