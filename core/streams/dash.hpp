#pragma once
// DASH manifests (static MPD documents) read into at most one video and one audio track, each the
// concatenation over the periods of one chosen representation's segments. Segment templates with
// and without a timeline, segment lists and plain base URLs; index ranges, presentation time
// offsets, codecs and languages are not read. Nothing is fetched here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "core/streams/plan.hpp"
#include "proto/error.hpp"

namespace orvane::core::streams {

// One S element or one duration-based template expands to at most this many segments.
inline constexpr std::uint64_t kMaxDashRun = 200'000;
// What one track's segment list may cost in memory, counted as the URL texts plus a fixed amount
// per segment: a few bytes of manifest must not become gigabytes of plan.
inline constexpr std::uint64_t kMaxTrackPlanBytes = 64ull << 20;

proto::Result<std::vector<StreamTrack>> parse_dash_manifest(std::string_view text, const base::Url& manifest_url,
                                                            std::optional<std::uint32_t> max_height);

// A segment template filled in: $RepresentationID$, $Number$, $Bandwidth$, $Time$ (the last three
// with an optional %0Nd width), $$ for a dollar sign; unknown identifiers stay as written.
std::string fill_dash_template(std::string_view pattern, std::string_view representation_id, std::uint64_t bandwidth,
                               std::uint64_t number, std::uint64_t time);

// The subset of ISO 8601 durations that manifests use, in seconds: days and the time part's
// hours, minutes and seconds (fractions allowed); years, months and weeks count for nothing.
std::optional<double> parse_iso8601_duration(std::string_view text);

// "first-last" byte positions; none when malformed or reversed.
std::optional<ByteRange> read_dash_byte_range(std::string_view text);

}  // namespace orvane::core::streams
