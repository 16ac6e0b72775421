/*
 * Picks the data and download folders by trying the user's own folders first, each of which may be
 * unavailable, and ending at the temporary folder, so callers need no error path.
 */
#include "core/paths.hpp"

#include <cstdlib>

#include "platform/dirs.hpp"

namespace orvane::core {

std::filesystem::path data_dir() {
  if (const char* v = std::getenv("ORVANE_DATA_DIR"); v && *v) return std::filesystem::path(v);
  if (auto d = platform::data_home()) return *d / "Quindel" / "ORVANE";
  return platform::temp_dir() / "Quindel" / "ORVANE";
}

std::filesystem::path default_download_dir() {
  if (auto d = platform::user_download_dir()) return *d / "ORVANE";
  if (auto h = platform::home_dir()) return *h / "Downloads" / "ORVANE";
  return platform::temp_dir() / "ORVANE";
}

}  // namespace orvane::core
