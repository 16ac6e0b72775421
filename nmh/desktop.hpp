#pragma once
// Starting the desktop program beside the bridge. Its standard input and output are /dev/null:
// the bridge's own are the browser's message channel, which any line the desktop (or a program
// it runs) printed there would corrupt. Standard error is passed on.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/spawn_detached.hpp"

namespace orvane::nmh {

inline constexpr std::string_view kDesktopProgram = "orvane-desktop";

// Started so, it shows no window of its own until asked for a dialog.
inline std::vector<std::string> desktop_background_args() { return {"--background"}; }

// The desktop program's path: the bridge's own directory; whether it exists is not looked at.
std::expected<std::filesystem::path, std::error_code> desktop_exe_path();

// A started desktop program: never ended by us, reaped in the background once let go.
using DesktopProcess = platform::DetachedChild;

std::expected<DesktopProcess, std::error_code> start_desktop(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args);

}  // namespace orvane::nmh
