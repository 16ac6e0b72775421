#pragma once
// WebVTT subtitles delivered as HLS segments, joined into one file for ffmpeg: one "WEBVTT" header,
// then the cues of every segment in order. A segment's X-TIMESTAMP-MAP ties its cue times to the
// stream's MPEG-TS clock; the joined cues keep the first mapped segment's times and move every
// later segment by how far its clock moved, so a packager that restarts cue times in each segment
// and one that writes running times both come out right.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/error.hpp"

namespace orvane::core {

struct WebVttCue {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string settings;  // what follows the end time on the timing line, trimmed
  std::string text;      // the cue's lines joined with line feeds
  bool operator==(const WebVttCue&) const = default;
};

// X-TIMESTAMP-MAP=MPEGTS:<90 kHz ticks>,LOCAL:<cue time>
struct WebVttTimestampMap {
  std::uint64_t mpegts = 0;
  std::int64_t local_ms = 0;
  bool operator==(const WebVttTimestampMap&) const = default;
};

struct WebVttDocument {
  std::optional<WebVttTimestampMap> timestamp_map;
  std::vector<WebVttCue> cues;  // in file order; blocks without a valid timing line are left out
  bool operator==(const WebVttDocument&) const = default;
};

// A text that does not begin with the "WEBVTT" signature (after an optional byte order mark) is
// refused with an invalid-input error. NOTE, STYLE and REGION blocks and cue ids are dropped.
proto::Result<WebVttDocument> parse_webvtt(std::string_view text);

// "HH:MM:SS.mmm" (more hour digits when needed); a negative time is written as 0.
std::string webvtt_time(std::int64_t ms);

// One WebVTT text of all segments' cues on one time line (see the header comment). A cue that a
// segment repeats from the one before (same times and text, as packagers do for a cue spanning a
// boundary) is written once; a cue moved before 0 is cut at 0, or dropped when it ends there.
std::string join_webvtt_segments(const std::vector<WebVttDocument>& segments);

}  // namespace orvane::core
