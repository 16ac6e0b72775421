#pragma once
// The resume state beside a part file: which bytes of which segment are on disk, and which version
// of the remote file they belong to.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/transfer/segmenter.hpp"

namespace orvane::core::transfer {

struct ResumeState {
  std::string url;
  std::optional<std::uint64_t> size;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::vector<Segment> segments;  // in the order they were created
  bool operator==(const ResumeState&) const = default;
};

// Compact JSON, keys in the fixed order url, size, etag, last_modified, segments.
std::string resume_state_text(const ResumeState& state);

// Keys in any order, unknown keys skipped, a repeated key or a wrong type refused. A state whose
// segments do not tile the whole file (0 to size - 1, no gaps, no overlaps, done within each) is
// refused too: resuming it would finish a file with holes.
std::optional<ResumeState> parse_resume_state(std::string_view text);

// None for a missing, unreadable or invalid file; every segment comes back inactive.
std::optional<ResumeState> read_resume_state(const std::filesystem::path& path);

// Written to a new file beside `path`, flushed and renamed over it: a reader sees the old state or
// the new. Blocks on the disk: run it on the blocking pool.
std::expected<void, std::error_code> write_resume_state(const std::filesystem::path& path, const ResumeState& state);

}  // namespace orvane::core::transfer
