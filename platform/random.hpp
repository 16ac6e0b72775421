#pragma once
// The system's cryptographically secure random source.

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace orvane::platform {

// Fills `out` from getrandom(2); the system's error text when the source fails.
std::expected<void, std::string> secure_random(std::span<unsigned char> out);

}  // namespace orvane::platform
