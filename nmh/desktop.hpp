#pragma once
// Starting the desktop program beside the bridge. Its standard input and output are /dev/null:
// the bridge's own are the browser's message channel, which any line the desktop (or a program
// it runs) printed there would corrupt. Standard error is passed on.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

namespace orvane::nmh {

inline constexpr std::string_view kDesktopProgram = "orvane-desktop";

// Started so, it shows no window of its own until asked for a dialog.
inline std::vector<std::string> desktop_background_args() { return {"--background"}; }

// The desktop program's path: the bridge's own directory; whether it exists is not looked at.
std::expected<std::filesystem::path, std::error_code> desktop_exe_path();

// A started desktop program. It is never ended by us; once let go, it is reaped in the background.
class DesktopProcess {
 public:
  explicit DesktopProcess(pid_t pid) : pid_(pid) {}
  DesktopProcess(DesktopProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  DesktopProcess& operator=(DesktopProcess&&) = delete;
  DesktopProcess(const DesktopProcess&) = delete;
  ~DesktopProcess();

  // Without waiting: nullopt while it runs, else its wait status.
  std::expected<std::optional<int>, std::error_code> poll_exit();

 private:
  pid_t pid_ = -1;
};

std::expected<DesktopProcess, std::error_code> start_desktop(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args);

}  // namespace orvane::nmh
