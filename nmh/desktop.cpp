#include "nmh/desktop.hpp"

namespace orvane::nmh {

std::expected<std::filesystem::path, std::error_code> desktop_exe_path() {
  auto dir = platform::own_exe_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kDesktopProgram;
}

std::expected<DesktopProcess, std::error_code> start_desktop(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args) {
  // Its errors reach the browser's log through ours; it stays in the bridge's session, as any
  // program the browser starts does.
  return platform::spawn_detached(program, {.args = args, .keep_stderr = true, .own_session = false});
}

}  // namespace orvane::nmh
