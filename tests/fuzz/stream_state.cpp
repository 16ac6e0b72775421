// The stream resume state's reader on any bytes: an accepted state writes out to a text that reads
// back to the same state, and the progress figures never divide by zero.

#include "core/streams/state.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = orvane::core::streams::parse_stream_state(orvane::fuzz::text(data, size));
  if (!state) return 0;
  const auto again = orvane::core::streams::parse_stream_state(orvane::core::streams::stream_state_text(*state));
  ORVANE_FUZZ_REQUIRE(again && *again == *state);
  (void)orvane::core::streams::stream_figures(*state);
  return 0;
}
