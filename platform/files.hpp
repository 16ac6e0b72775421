#pragma once
// Whole-file writes that a reader never sees half done.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace orvane::platform {

// Writes `content` to "<path>.tmp" (created with `mode`), flushes it to disk and renames it over
// `path`. On failure the old file at `path` is untouched and the temporary file is removed.
std::expected<void, std::error_code> write_file_replacing(const std::filesystem::path& path, std::string_view content,
                                                          mode_t mode = 0644);

}  // namespace orvane::platform
