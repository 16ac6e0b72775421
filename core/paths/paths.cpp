/*
 * Chooses the engine's folders and makes the data folder private. The two choosers only compute a
 * path, falling back to the temporary folder; `prepare_data_dir` is the one that touches the disk,
 * on the path it is given.
 */
#include "core/paths/paths.hpp"

#include <cstdlib>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "platform/dirs.hpp"

namespace orvane::core {

std::filesystem::path data_dir() {
  if (const char* v = std::getenv("ORVANE_DATA_DIR"); v && *v) return std::filesystem::path(v);
  if (auto d = platform::data_home()) return *d / "Quindel" / "ORVANE";
  return platform::temp_dir() / "Quindel" / "ORVANE";
}

proto::Result<void> prepare_data_dir(const std::filesystem::path& dir) {
  auto narrowed = platform::make_private_tree(dir);
  if (!narrowed) return std::unexpected(proto::EngineError::io(narrowed.error()));
  // The value counts the entries that had to be narrowed, so a folder that is already private
  // gives 0 and logs nothing.
  if (*narrowed > 0) {
    // The database holds addresses, cookies and form bodies: nobody else may read them.
    log::warn(log_target::kManager, "the data folder was open to other users; made it private",
              {{"path", dir.string()}, log::num("entries", *narrowed)});
  }
  return {};
}

std::filesystem::path default_download_dir() {
  if (auto d = platform::user_download_dir()) return *d / "ORVANE";
  if (auto h = platform::home_dir()) return *h / "Downloads" / "ORVANE";
  return platform::temp_dir() / "ORVANE";
}

}  // namespace orvane::core
