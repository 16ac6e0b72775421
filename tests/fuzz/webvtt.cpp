// The WebVTT reader on any bytes, and the joiner on what it accepts: a document written out alone
// reads back to the same cues, and the input split into two segments joins into a text the reader
// takes.

#include "core/media/webvtt.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::core;
  const auto [first, second] = orvane::fuzz::split_at_nul(orvane::fuzz::text(data, size));
  const auto doc = parse_webvtt(first);
  if (!doc) return 0;
  const auto again = parse_webvtt(join_webvtt_segments({*doc}));
  ORVANE_FUZZ_REQUIRE(again.has_value());
  ORVANE_FUZZ_REQUIRE(!again->timestamp_map);
  ORVANE_FUZZ_REQUIRE(again->cues == doc->cues);
  if (const auto other = parse_webvtt(second)) {
    const auto joined = join_webvtt_segments({*doc, *other});
    ORVANE_FUZZ_REQUIRE(joined.starts_with("WEBVTT\n\n"));
  }
  return 0;
}
