/*
 * Runs a virus scanner on one file and waits for it, giving true for exit status 0, false for a
 * rejected file and an error text when no verdict was reached.
 */
#include "core/post/antivirus.hpp"

#include <vector>

#include "base/unicode.hpp"
#include "core/post/command.hpp"
#include "platform/process.hpp"

namespace orvane::core {

std::expected<bool, std::string> antivirus_scan(const std::filesystem::path& file, std::string_view scanner_path,
                                                std::string_view scanner_args) {
  const std::string path = file.string();
  const auto program = base::trim(scanner_path);
  std::vector<std::string> argv;
  if (!program.empty()) {
    argv.emplace_back(program);
    auto args = split_command_line(scanner_args, {{"path", path}});
    argv.insert(argv.end(), args.begin(), args.end());
    // Arguments that never mention {path} get the file appended: "--quick" runs as "--quick" and
    // then the path.
    if (scanner_args.find("{path}") == std::string_view::npos) argv.push_back(path);
  } else {
    argv = {std::string(kSystemScanner), "--no-summary", path};
  }
  const auto status = platform::run_and_wait(argv);
  if (!status) return std::unexpected(process_error_text(status.error()));
  if (*status == 0) return true;
  // For a configured scanner every nonzero status means false; for the system scanner only 1 does,
  // and 2 becomes an error.
  if (!program.empty() || *status == 1) return false;
  return std::unexpected(std::string(kSystemScanner) + " exited with status " + std::to_string(*status));
}

}  // namespace orvane::core
