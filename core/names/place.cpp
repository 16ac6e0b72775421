#include "core/names/place.hpp"

#include <system_error>

#include "core/names/filename.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

// Names a rename may find taken by someone else before it gives up.
constexpr int kMaxNameTries = 100;
constexpr std::string_view kCopySuffix = ".orvanecopy";

// Moves `from` to a free name for `name` in `dir` (or over `dir`/`name`), never replacing a file
// that appeared there after the name was chosen.
platform::FileResult<fs::path> move_to_free_name(const fs::path& from, const fs::path& dir, const std::string& name,
                                                 bool overwrite) {
  if (overwrite) {
    const fs::path dest = dir / name;
    if (auto moved = platform::rename_replacing(from, dest); !moved) return std::unexpected(moved.error());
    return dest;
  }
  for (int i = 0; i < kMaxNameTries; ++i) {
    const fs::path dest = unique_path(dir, name);
    auto moved = platform::rename_no_replace(from, dest);
    if (moved) return dest;
    if (moved.error() != std::errc::file_exists) return std::unexpected(moved.error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Across file systems: a copy under a temporary name in the target folder, renamed into place, so
// no half-copied file ever carries the final name.
platform::FileResult<fs::path> copy_into_place(const fs::path& part, const fs::path& dir, const std::string& name,
                                               bool overwrite) {
  fs::path tmp = work_file_path(dir / name, kCopySuffix);
  platform::FileResult<void> copied;
  for (int i = 0; i < kMaxNameTries; ++i) {
    copied = platform::copy_to_new_file(part, tmp);
    if (copied || copied.error() != std::errc::file_exists) break;
    tmp = unique_path(dir, tmp.filename().string());
  }
  if (!copied) return std::unexpected(copied.error());
  auto placed = move_to_free_name(tmp, dir, name, overwrite);
  if (!placed) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return placed;
  }
  std::error_code removed;
  if (!fs::remove(part, removed) && removed) return std::unexpected(removed);
  return placed;
}

}  // namespace

platform::FileResult<fs::path> place_final(const fs::path& from, const fs::path& dir, const std::string& name,
                                           bool overwrite) {
  if (overwrite) {
    // Only an empty folder in the way can go; a file is replaced by the rename itself.
    const fs::path dest = dir / name;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(dest, ec)) && !fs::remove(dest, ec)) return std::unexpected(ec);
  }
  auto moved = move_to_free_name(from, dir, name, overwrite);
  if (!moved && moved.error() == std::errc::cross_device_link) return copy_into_place(from, dir, name, overwrite);
  return moved;
}

}  // namespace orvane::core
