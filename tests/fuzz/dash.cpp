// The DASH reader on any text as a manifest, and its text readers (template, duration, byte range)
// on the same bytes. A plan has at most one video and one audio track, every address is absolute,
// and no track grows past the plan-size budget.

#include "core/streams/dash.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace orvane::core::streams;

const orvane::base::Url& manifest_url() {
  static const auto url = *orvane::base::Url::parse("https://cdn.test/d/manifest.mpd");
  return url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = orvane::fuzz::text(data, size);
  (void)fill_dash_template(text.substr(0, 4096), "id", 1, 2, 3);
  (void)parse_iso8601_duration(text);
  if (const auto range = read_dash_byte_range(text)) ORVANE_FUZZ_REQUIRE(range->length >= 1);

  const std::optional<std::uint32_t> max_height = size > 0 && (data[0] & 1) ? std::optional<std::uint32_t>(720) : std::nullopt;
  const auto tracks = parse_dash_manifest(text, manifest_url(), max_height);
  if (!tracks) return 0;
  ORVANE_FUZZ_REQUIRE(!tracks->empty() && tracks->size() <= 2);
  if (tracks->size() == 2) ORVANE_FUZZ_REQUIRE((*tracks)[0].audio != (*tracks)[1].audio);
  for (const auto& track : *tracks) {
    ORVANE_FUZZ_REQUIRE(track.segments.size() <= kMaxTrackPlanBytes / sizeof(StreamSegment));
    for (const auto& s : track.segments) {
      ORVANE_FUZZ_REQUIRE(orvane::base::Url::parse(s.url).has_value());
      ORVANE_FUZZ_REQUIRE(!s.key);
    }
  }
  return 0;
}
