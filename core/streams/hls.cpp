#include "core/streams/hls.hpp"

#include <limits>

#include "base/decimal.hpp"
#include "base/hex.hpp"
#include "base/unicode.hpp"
#include "core/streams/manifest_url.hpp"

namespace orvane::core::streams {
namespace {

// Calls `each` with every trimmed, non-empty line; stops at the first error it returns.
template <class Each>
proto::Result<void> for_each_line(std::string_view text, Each&& each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = base::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty()) continue;
    if (auto done = each(line); !done) return done;
  }
  return {};
}

// The text after `tag` when the line starts with it.
std::optional<std::string_view> after_tag(std::string_view line, std::string_view tag) {
  if (!line.starts_with(tag)) return std::nullopt;
  return line.substr(tag.size());
}

// "0x" and up to 128 bits of hex digits, written big-endian into 16 bytes.
std::optional<Iv> parse_iv(std::string_view text) {
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  auto digits = text.substr(2);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (base::hex_value(c) < 0) return std::nullopt;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 32) return std::nullopt;
  Iv iv{};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const auto from_right = digits.size() - 1 - i;
    const auto value = static_cast<std::uint8_t>(base::hex_value(digits[i]));
    auto& byte = iv[15 - from_right / 2];
    byte = static_cast<std::uint8_t>(byte | (from_right % 2 == 0 ? value : value << 4));
  }
  return iv;
}

Iv sequence_iv(std::uint64_t sequence) {
  Iv iv{};
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return iv;
}

// RESOLUTION "WxH": the text after the first lower-case "x".
std::uint32_t resolution_height(std::optional<std::string_view> resolution) {
  if (!resolution) return 0;
  const auto x = resolution->find('x');
  if (x == std::string_view::npos) return 0;
  return base::parse_decimal<std::uint32_t>(resolution->substr(x + 1)).value_or(0);
}

HlsVariant make_variant(const HlsAttributes& stream, std::string url) {
  HlsVariant variant;
  variant.url = std::move(url);
  if (auto bandwidth = hls_attribute(stream, "BANDWIDTH")) variant.bandwidth = base::parse_decimal(*bandwidth).value_or(0);
  variant.height = resolution_height(hls_attribute(stream, "RESOLUTION"));
  if (auto audio = hls_attribute(stream, "AUDIO")) variant.audio_group = std::string(*audio);
  return variant;
}

// An `#EXT-X-MEDIA:` line: an audio rendition when it has TYPE AUDIO, a GROUP-ID and a URI.
proto::Result<void> read_media(std::string_view rest, const base::Url& playlist_url, MasterPlaylist& master) {
  const auto attributes = parse_hls_attributes(rest);
  if (hls_attribute(attributes, "TYPE") != "AUDIO") return {};
  const auto group = hls_attribute(attributes, "GROUP-ID");
  const auto uri = hls_attribute(attributes, "URI");
  if (!group || !uri) return {};
  auto url = join_manifest_url(playlist_url, *uri);
  if (!url) return std::unexpected(url.error());
  master.renditions.push_back({std::string(*group), hls_attribute(attributes, "DEFAULT") == "YES", url->href()});
  return {};
}

// What the media playlist reader carries from line to line.
struct MediaState {
  explicit MediaState(const base::Url& url) : playlist_url(url) {}
  const base::Url& playlist_url;
  StreamTrack track;
  std::uint64_t sequence = 0;
  std::optional<HlsKey> key;
  std::optional<HlsByteRange> pending_range;
  std::optional<std::pair<std::string, std::uint64_t>> last_ranged;  // resolved URL, end offset
  std::optional<StreamSegment> map;
  bool map_seen = false;
  bool end_list = false;
};

// `length` bytes from `offset`, refused when the end lies past the 64-bit range.
proto::Result<ByteRange> checked_range(std::uint64_t offset, std::uint64_t length) {
  if (length > std::numeric_limits<std::uint64_t>::max() - offset) {
    return std::unexpected(invalid_manifest("byte range"));
  }
  return ByteRange{offset, length};
}

proto::Result<void> read_map(std::string_view rest, MediaState& state) {
  const auto attributes = parse_hls_attributes(rest);
  const auto uri = hls_attribute(attributes, "URI");
  if (!uri) return std::unexpected(invalid_manifest("EXT-X-MAP without URI"));
  auto url = join_manifest_url(state.playlist_url, *uri);
  if (!url) return std::unexpected(url.error());
  StreamSegment init{url->href(), std::nullopt, std::nullopt};
  if (auto value = hls_attribute(attributes, "BYTERANGE")) {
    auto parsed = parse_hls_byte_range(*value);
    if (!parsed) return std::unexpected(parsed.error());
    auto range = checked_range(parsed->offset.value_or(0), parsed->length);
    if (!range) return std::unexpected(range.error());
    init.range = *range;
  }
  state.map_seen = true;
  if (state.map && *state.map == init) return {};
  state.track.segments.push_back(init);
  state.map = std::move(init);
  return {};
}

proto::Result<void> read_segment(std::string_view line, MediaState& state) {
  auto url = join_manifest_url(state.playlist_url, line);
  if (!url) return std::unexpected(url.error());
  StreamSegment segment{url->href(), std::nullopt, std::nullopt};
  if (auto pending = std::exchange(state.pending_range, std::nullopt)) {
    std::uint64_t offset = 0;
    if (pending->offset) {
      offset = *pending->offset;
    } else if (state.last_ranged && state.last_ranged->first == segment.url) {
      offset = state.last_ranged->second;
    }
    auto range = checked_range(offset, pending->length);
    if (!range) return std::unexpected(range.error());
    segment.range = *range;
    state.last_ranged.emplace(segment.url, range->offset + range->length);
  }
  if (state.key) segment.key = SegmentKey{state.key->url, state.key->iv.value_or(sequence_iv(state.sequence))};
  state.track.segments.push_back(std::move(segment));
  ++state.sequence;
  return {};
}

proto::Result<void> read_media_line(std::string_view line, MediaState& state) {
  if (auto rest = after_tag(line, "#EXT-X-MEDIA-SEQUENCE:")) {
    auto sequence = base::parse_decimal(*rest);
    if (!sequence) return std::unexpected(invalid_manifest("media sequence"));
    state.sequence = *sequence;
    return {};
  }
  if (auto rest = after_tag(line, "#EXT-X-KEY:")) {
    auto key = parse_hls_key(parse_hls_attributes(*rest), state.playlist_url);
    if (!key) return std::unexpected(key.error());
    state.key = std::move(*key);
    return {};
  }
  if (auto rest = after_tag(line, "#EXT-X-MAP:")) return read_map(*rest, state);
  if (line == "#EXT-X-ENDLIST") {
    state.end_list = true;
    return {};
  }
  if (auto rest = after_tag(line, "#EXT-X-BYTERANGE:")) {
    auto range = parse_hls_byte_range(*rest);
    if (!range) return std::unexpected(range.error());
    state.pending_range = *range;
    return {};
  }
  if (line.starts_with('#')) return {};
  return read_segment(line, state);
}

}  // namespace

HlsAttributes parse_hls_attributes(std::string_view text) {
  HlsAttributes attributes;
  for (;;) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) break;
    std::string name(base::trim(text.substr(0, equals)));
    auto rest = text.substr(equals + 1);
    std::string_view value;
    if (rest.starts_with('"')) {
      const auto close = rest.find('"', 1);
      value = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      rest = close == std::string_view::npos ? std::string_view{} : rest.substr(close + 1);
    } else {
      const auto comma = rest.find(',');
      value = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma);
    }
    attributes.emplace_back(std::move(name), std::string(value));
    while (rest.starts_with(',')) rest.remove_prefix(1);
    text = base::trim_start(rest);
  }
  return attributes;
}

std::optional<std::string_view> hls_attribute(const HlsAttributes& attributes, std::string_view name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return value;
  }
  return std::nullopt;
}

proto::Result<HlsByteRange> parse_hls_byte_range(std::string_view text) {
  const auto at = text.find('@');
  auto length = base::parse_decimal(text.substr(0, at));
  if (!length) return std::unexpected(invalid_manifest("byte range"));
  if (at == std::string_view::npos) return HlsByteRange{*length, std::nullopt};
  auto offset = base::parse_decimal(text.substr(at + 1));
  if (!offset) return std::unexpected(invalid_manifest("byte range"));
  return HlsByteRange{*length, *offset};
}

proto::Result<std::optional<HlsKey>> parse_hls_key(const HlsAttributes& attributes, const base::Url& playlist_url) {
  const auto method = hls_attribute(attributes, "METHOD").value_or("NONE");
  const auto format = hls_attribute(attributes, "KEYFORMAT").value_or("identity");
  if (method == "NONE") return std::nullopt;
  if (method != "AES-128" || format != "identity") return std::unexpected(proto::EngineError::drm_protected());
  const auto uri = hls_attribute(attributes, "URI");
  if (!uri) return std::unexpected(invalid_manifest("AES-128 key without URI"));
  auto url = join_manifest_url(playlist_url, *uri);
  if (!url) return std::unexpected(url.error());
  HlsKey key{url->href(), std::nullopt};
  if (auto iv_text = hls_attribute(attributes, "IV")) {
    key.iv = parse_iv(*iv_text);
    if (!key.iv) return std::unexpected(invalid_manifest("IV"));
  }
  return key;
}

proto::Result<MasterPlaylist> parse_hls_master_playlist(std::string_view text, const base::Url& playlist_url) {
  MasterPlaylist master;
  std::optional<HlsAttributes> pending;
  auto read = [&](std::string_view line) -> proto::Result<void> {
    if (auto rest = after_tag(line, "#EXT-X-STREAM-INF:")) {
      pending = parse_hls_attributes(*rest);
      return {};
    }
    if (auto rest = after_tag(line, "#EXT-X-SESSION-KEY:")) {
      auto key = parse_hls_key(parse_hls_attributes(*rest), playlist_url);
      if (!key) return std::unexpected(key.error());
      return {};
    }
    if (auto rest = after_tag(line, "#EXT-X-MEDIA:")) return read_media(*rest, playlist_url, master);
    if (line.starts_with('#') || !pending) return {};
    auto url = join_manifest_url(playlist_url, line);
    if (!url) return std::unexpected(url.error());
    master.variants.push_back(make_variant(*std::exchange(pending, std::nullopt), url->href()));
    return {};
  };
  if (auto done = for_each_line(text, read); !done) return std::unexpected(done.error());
  if (master.variants.empty()) return std::unexpected(invalid_manifest("no variants"));
  return master;
}

proto::Result<StreamTrack> parse_hls_media_playlist(std::string_view text, const base::Url& playlist_url, bool audio) {
  MediaState state(playlist_url);
  auto done = for_each_line(text, [&](std::string_view line) { return read_media_line(line, state); });
  if (!done) return std::unexpected(done.error());
  if (!state.end_list) return std::unexpected(proto::EngineError::live_stream());
  state.track.audio = audio;
  state.track.container = !state.map_seen ? "ts" : audio ? "m4a" : "mp4";
  return std::move(state.track);
}

std::optional<std::string> find_audio_rendition(const MasterPlaylist& master, std::string_view group_id) {
  const AudioRendition* first = nullptr;
  for (const auto& rendition : master.renditions) {
    if (rendition.group_id != group_id) continue;
    if (rendition.is_default) return rendition.url;
    if (!first) first = &rendition;
  }
  if (!first) return std::nullopt;
  return first->url;
}

}  // namespace orvane::core::streams
