// The resume state file's reader on any bytes. An accepted state with a size has segments that
// tile the file exactly (checked here without any arithmetic that can wrap), and writes out to a
// text that reads back to the same state.

#include <algorithm>
#include <vector>

#include "core/transfer/state.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using orvane::core::transfer::Segment;

void check_tiling(std::vector<Segment> segments, std::uint64_t size) {
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
  std::uint64_t next = 0;  // the first byte no segment has covered yet
  bool covered_all = size == 0;
  for (const auto& s : segments) {
    ORVANE_FUZZ_REQUIRE(!covered_all);
    ORVANE_FUZZ_REQUIRE(s.start == next && s.end >= s.start && s.end < size);
    ORVANE_FUZZ_REQUIRE(s.done <= s.end - s.start + 1);
    covered_all = s.end == size - 1;
    if (!covered_all) next = s.end + 1;
  }
  ORVANE_FUZZ_REQUIRE(covered_all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = orvane::core::transfer::parse_resume_state(orvane::fuzz::text(data, size));
  if (!state) return 0;
  if (state->size) check_tiling(state->segments, *state->size);
  const auto again = orvane::core::transfer::parse_resume_state(orvane::core::transfer::resume_state_text(*state));
  ORVANE_FUZZ_REQUIRE(again && *again == *state);
  return 0;
}
