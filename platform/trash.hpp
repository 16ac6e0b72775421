#pragma once
// The desktop's wastebasket: the freedesktop Trash through GIO, which follows XDG_DATA_HOME.

#include <expected>
#include <filesystem>
#include <string>

namespace orvane::platform {

// Moves a file or folder into the user's Trash so it can be restored. Blocks on the file system:
// run it in the blocking pool. The error text is GIO's own.
std::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

}  // namespace orvane::platform
