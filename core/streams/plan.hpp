#pragma once
// The stream plan: what an HLS playlist or a DASH manifest becomes before any media byte is
// fetched. Tracks of segments, each segment one request, with its byte range and key. The readers
// (hls.hpp, dash.hpp) build these records; nothing in them refers back to the text they came from.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::core::streams {

using Iv = std::array<std::uint8_t, 16>;

// Bytes `offset` to `offset + length - 1` of a resource.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// AES-128-CBC with PKCS#7 padding: the key's address (segments sharing a key share the text) and
// the IV, explicit or derived from the media sequence number.
struct SegmentKey {
  std::string url;
  Iv iv{};
  bool operator==(const SegmentKey&) const = default;
};

struct StreamSegment {
  std::string url;  // absolute and resolved; only http(s) are ever fetched
  std::optional<ByteRange> range;  // none: the whole resource
  std::optional<SegmentKey> key;   // none: the bytes are used as fetched
  bool operator==(const StreamSegment&) const = default;
};

// One part file: segments in playback order (an initialization segment is an ordinary entry ahead
// of the media segments that need it), the container of their bytes and whether it is audio only.
struct StreamTrack {
  std::vector<StreamSegment> segments;
  std::string_view container = "ts";  // "ts", "mp4", "m4a" or "webm"; always a literal
  bool audio = false;
  bool operator==(const StreamTrack&) const = default;
};

struct HlsVariant {
  std::string url;
  std::uint64_t bandwidth = 0;
  std::uint32_t height = 0;  // 0: unknown
  std::optional<std::string> audio_group;
  bool operator==(const HlsVariant&) const = default;
};

struct AudioRendition {
  std::string group_id;
  bool is_default = false;
  std::string url;
  bool operator==(const AudioRendition&) const = default;
};

struct MasterPlaylist {
  std::vector<HlsVariant> variants;  // never empty
  std::vector<AudioRendition> renditions;
};

// What the variant choice ranks: (height, bandwidth), compared in that order.
struct VariantCandidate {
  std::uint32_t height = 0;  // 0: unknown
  std::uint64_t bandwidth = 0;
};

}  // namespace orvane::core::streams
