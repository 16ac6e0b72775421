#pragma once
// The media state file beside a media download: which formats it began with and which part files
// are complete, so that a later start asks the extractor for the same formats and fetches only
// what is missing. Written compact as {"format": "137+140", "parts": [paths]}.

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "proto/error.hpp"

namespace orvane::core {

inline constexpr std::string_view kMediaStateSuffix = ".orvanemedia";

struct MediaState {
  std::string format;              // format ids joined with "+"; empty: nothing recorded
  std::vector<std::string> parts;  // full paths of finished part files, in the order they finished
  bool operator==(const MediaState&) const = default;
};

// The text of a state file: an object with both members (any order, others skipped, a repeated
// key refused) or an array of the two values, nothing after it. Anything else is the empty state.
MediaState parse_media_state(std::string_view text);
std::string media_state_text(const MediaState& state);

// The state at `path`, empty when it is missing or unreadable, without the parts that are no
// longer regular files. Never fails.
MediaState read_media_state(const std::filesystem::path& path);
// Written to a new file beside it and renamed over, so a reader sees the old file or the new one
// whole. Blocks on the disk: run it on the blocking pool.
proto::Result<void> write_media_state(const std::filesystem::path& path, const MediaState& state);

}  // namespace orvane::core

namespace orvane::json {

template <>
struct RecordSpec<core::MediaState> {
  using S = core::MediaState;
  static constexpr std::string_view name = "MediaState";
  static const auto& fields() {
    static const auto f = std::tuple{required<&S::format>("format"), required<&S::parts>("parts")};
    return f;
  }
};

}  // namespace orvane::json
