#pragma once
// HLS playlists (RFC 8216) read into stream plan records. Only the tags that decide which bytes
// to fetch and how to decrypt them are read; every other tag and comment is skipped. Nothing is
// fetched here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url.hpp"
#include "core/streams/plan.hpp"
#include "proto/error.hpp"

namespace orvane::core::streams {

// (name, value) pairs in line order, duplicates kept; lookups take the first of a name.
using HlsAttributes = std::vector<std::pair<std::string, std::string>>;

// The attribute list after a tag's colon. Quoted values keep their commas; never fails.
HlsAttributes parse_hls_attributes(std::string_view text);

// The value of the first attribute named exactly `name`.
std::optional<std::string_view> hls_attribute(const HlsAttributes& attributes, std::string_view name);

// "length[@offset]" of a byte-range tag or attribute.
struct HlsByteRange {
  std::uint64_t length = 0;
  std::optional<std::uint64_t> offset;
  bool operator==(const HlsByteRange&) const = default;
};
proto::Result<HlsByteRange> parse_hls_byte_range(std::string_view text);

// A key tag that asks for decryption: the key's address and the IV when the tag gives one.
struct HlsKey {
  std::string url;
  std::optional<Iv> iv;
  bool operator==(const HlsKey&) const = default;
};

// The key of `#EXT-X-KEY:` or `#EXT-X-SESSION-KEY:` attributes: none for METHOD NONE; DRM for any
// method but AES-128 with the "identity" key format.
proto::Result<std::optional<HlsKey>> parse_hls_key(const HlsAttributes& attributes, const base::Url& playlist_url);

proto::Result<MasterPlaylist> parse_hls_master_playlist(std::string_view text, const base::Url& playlist_url);

// One media playlist as one track; a playlist without `#EXT-X-ENDLIST` is a live stream.
proto::Result<StreamTrack> parse_hls_media_playlist(std::string_view text, const base::Url& playlist_url, bool audio);

// The address of the group's first default rendition, else of its first; none for an unknown group.
std::optional<std::string> find_audio_rendition(const MasterPlaylist& master, std::string_view group_id);

}  // namespace orvane::core::streams
