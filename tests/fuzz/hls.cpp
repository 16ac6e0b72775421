// The HLS readers on any text: master and media playlists against a fixed address, and the
// attribute-list and byte-range readers on the same bytes. Every address in a plan is absolute and
// every byte range ends within 64 bits; a media playlist has no more segments than lines.

#include <algorithm>
#include <limits>

#include "core/streams/hls.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace orvane::core::streams;

const orvane::base::Url& playlist_url() {
  static const auto url = *orvane::base::Url::parse("https://cdn.test/a/b/index.m3u8?token=1");
  return url;
}

void check_address(const std::string& url) { ORVANE_FUZZ_REQUIRE(orvane::base::Url::parse(url).has_value()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = orvane::fuzz::text(data, size);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;

  const auto attributes = parse_hls_attributes(text);
  ORVANE_FUZZ_REQUIRE(attributes.size() <= text.size());
  (void)parse_hls_byte_range(text);
  (void)parse_hls_key(attributes, playlist_url());

  if (const auto master = parse_hls_master_playlist(text, playlist_url())) {
    ORVANE_FUZZ_REQUIRE(!master->variants.empty());
    for (const auto& v : master->variants) check_address(v.url);
    for (const auto& r : master->renditions) check_address(r.url);
    for (const auto& v : master->variants) {
      if (v.audio_group) (void)find_audio_rendition(*master, *v.audio_group);
    }
  }
  const bool audio = size > 0 && (data[0] & 1);
  if (const auto track = parse_hls_media_playlist(text, playlist_url(), audio)) {
    ORVANE_FUZZ_REQUIRE(track->audio == audio);
    ORVANE_FUZZ_REQUIRE(track->segments.size() <= lines);
    for (const auto& s : track->segments) {
      check_address(s.url);
      if (s.key) check_address(s.key->url);
      if (s.range) ORVANE_FUZZ_REQUIRE(s.range->length <= std::numeric_limits<std::uint64_t>::max() - s.range->offset);
    }
  }
  return 0;
}
