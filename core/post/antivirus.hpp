#pragma once
// Scanning a finished file with the user's scanner or the system's (ClamAV).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::core {

inline constexpr std::string_view kSystemScanner = "clamscan";

// True for clean, false for a threat, or why the scanner could not run. A user scanner
// (`scanner_path` not blank) gets `scanner_args` split with {path} filled in, the path appended when
// the arguments do not name it, and any exit status but 0 counts as a threat. The system scanner
// runs as "clamscan --no-summary FILE": 0 clean, 1 threat, anything else means it could not scan
// (no signatures, for one), which is not a verdict on the file. Blocks: run it in the blocking pool.
std::expected<bool, std::string> antivirus_scan(const std::filesystem::path& file, std::string_view scanner_path,
                                                std::string_view scanner_args);

}  // namespace orvane::core
