#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvane::platform {

// Bytes available to this user on the volume that holds `path`; none when the query fails.
std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path);

}  // namespace orvane::platform
