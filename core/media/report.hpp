#pragma once
// Reading the extractor's report: the page's formats, subtitles and playlist entries, and the
// streams and subtitle files it chose for a download.
//
// Every address taken from a report must be http or https: a page controls the report, and a
// "file:" or "concat:" address would make the engine or ffmpeg read local files.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "proto/error.hpp"
#include "proto/media.hpp"

namespace orvane::core {

struct RequestedFormat {
  std::string format_id;
  std::string url;  // http or https
  std::string protocol = "https";
  std::string ext = "mp4";
  std::vector<std::pair<std::string, std::string>> http_headers;  // key order
  std::optional<std::string> vcodec;
  std::optional<std::string> acodec;
  std::optional<std::uint64_t> size;
  bool operator==(const RequestedFormat&) const = default;
};

struct RequestedSubtitle {
  std::string lang;
  std::string url;  // http or https
  std::string ext = "vtt";
  std::string protocol;  // as reported; "m3u8..." for a playlist of subtitle segments
  bool operator==(const RequestedSubtitle&) const = default;
};

// Reads a report; never fails: what is missing takes its default (title "video", empty lists).
// Automatic captions are kept only for the given languages ("en" keeps "en" and "en-US").
proto::MediaInfo parse_media_info(const json::Value& report, const std::vector<std::string>& subtitle_langs);

// One entry of "requested_formats"; "extract_failed" without an http(s) `url`, or for a protocol
// that is neither plain HTTP nor HLS.
proto::Result<RequestedFormat> parse_requested_format(const json::Value& entry);

// The report's "requested_subtitles" (null when absent), in language order.
std::vector<RequestedSubtitle> requested_subtitles(const json::Value& value);

// What a download keeps of the extractor's answer for the formats it chose.
struct MediaProbe {
  std::string title = "video";
  std::optional<std::string> uploader;
  std::optional<std::string> thumbnail;  // http or https
  bool is_live = false;
  std::vector<RequestedFormat> parts;  // "requested_formats", else the whole answer as one format
  std::vector<RequestedSubtitle> subtitles;
};

// Refuses a report marked "has_drm"; the first chosen stream that cannot be read ends it.
proto::Result<MediaProbe> parse_media_probe(const json::Value& report);

}  // namespace orvane::core
