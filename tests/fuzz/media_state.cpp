// The media state file's reader on any bytes: an accepted state writes out to a text that reads
// back to the same state.

#include "core/media/state.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = orvane::core::parse_media_state(orvane::fuzz::text(data, size));
  if (state == orvane::core::MediaState{}) return 0;
  ORVANE_FUZZ_REQUIRE(orvane::core::parse_media_state(orvane::core::media_state_text(state)) == state);
  return 0;
}
