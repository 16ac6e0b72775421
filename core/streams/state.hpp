#pragma once
// The resume state of a stream download: per track of the plan, how many leading segments are in
// its part file and how many bytes they take. Matched to a rebuilt plan by track position and
// segment count only; nothing else of the stream is stored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/streams/plan.hpp"
#include "core/transfer/job.hpp"
#include "proto/error.hpp"

namespace orvane::core::streams {

struct TrackState {
  std::uint64_t segs = 0;   // the track's segment count when the record was made
  std::uint64_t done = 0;   // leading segments wholly in the part file
  std::uint64_t bytes = 0;  // their length there; the next segment goes at this offset
  bool operator==(const TrackState&) const = default;
};
using StreamState = std::vector<TrackState>;

// Compact JSON: [{"segs":4,"done":2,"bytes":101},...], "[]" for none.
std::string stream_state_text(const StreamState& state);

// The writer's form and more: white space around tokens, keys in any order, other keys skipped
// whatever their value, an element as [segs,done,bytes]. A missing or repeated key, a number that
// is negative, fractional or past 64 bits, a trailing comma, or anything after the array: none.
std::optional<StreamState> parse_stream_state(std::string_view text);

// A new file beside `path` written, flushed and renamed over it; the old file stays whole on
// failure. Blocks on the disk: run it on the blocking pool.
proto::Result<void> save_stream_state(const std::filesystem::path& path, const StreamState& state);

// None for a file that is absent, unreadable or unusable.
std::optional<StreamState> load_stream_state(const std::filesystem::path& path);

// The loaded state when it has one record per track, each with the track's segment count and done
// within it; otherwise none, the whole state dropped.
std::optional<StreamState> match_stream_state(std::optional<StreamState> loaded, std::span<const StreamTrack> tracks);

StreamState fresh_stream_state(std::span<const StreamTrack> tracks);

struct StreamFigures {
  std::uint64_t downloaded = 0;
  std::uint64_t size = 0;  // segments times the average done segment, 0 before any is done
  bool operator==(const StreamFigures&) const = default;
};
StreamFigures stream_figures(const StreamState& state);

// Stores the figures into the counters as they are; the connection count is left alone.
void report_stream_progress(TaskProgress& progress, const StreamState& state);

}  // namespace orvane::core::streams
