#pragma once
// The file kit: whole-file reads, and whole-file writes a reader never sees half done. Every
// module reads and replaces its files through these (the engine on its pool: `async/files`).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace orvane::platform {

// Writes `content` to a new file of its own in `path`'s folder (created with `mode`, nameless where
// the file system allows, never an existing file), flushes it to disk and renames it over `path`.
// On failure the old file at `path` is untouched and nothing is left behind. Blocks on the disk:
// never call it on an io thread.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view content,
                                                  mode_t mode = 0644);
// The former name, while the desktop program still calls it.
inline std::expected<void, std::error_code> write_file_replacing(const std::filesystem::path& path,
                                                                 std::string_view content, mode_t mode = 0644) {
  return replace_file(path, content, mode);
}

// Creates `path` (never an existing file, never through a link) with `mode` and writes `content`.
// On failure nothing is left at `path`.
std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view content,
                                                    mode_t mode = 0600);
// Opens (creating, `mode`) `path` for appending under an exclusive lock, gives `decide` its whole
// content and appends what it returns, so two processes or threads deciding at once never lose an
// addition. The lock ends with the call.
std::expected<void, std::error_code> append_locked(
    const std::filesystem::path& path, const std::function<std::optional<std::string>(std::string_view)>& decide,
    mode_t mode = 0600);

// The content of the file at `path`, its first `limit` bytes at most; an error when it cannot be
// opened or read (a folder there included), never an exception.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace orvane::platform
