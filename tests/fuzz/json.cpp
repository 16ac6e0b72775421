// The JSON reader on any bytes, both ways it is configured. What it accepts must write out as a
// text that reads back to the same value, compact or indented.

#include "base/json/json.hpp"
#include "tests/fuzz/fuzz.hpp"

using orvane::json::ParseOptions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = orvane::fuzz::text(data, size);
  ParseOptions strict;
  strict.reject_duplicate_keys = true;
  const auto lenient = orvane::json::parse(input);
  const auto checked = orvane::json::parse(input, strict);
  // A text without repeated keys reads the same either way; with them only the lenient reading passes.
  ORVANE_FUZZ_REQUIRE(!checked || (lenient && *lenient == *checked));
  if (!lenient) return 0;

  const std::string compact = orvane::json::dump(*lenient);
  const auto again = orvane::json::parse(compact, strict);
  ORVANE_FUZZ_REQUIRE(again.has_value());
  ORVANE_FUZZ_REQUIRE(orvane::json::dump(*again) == compact);

  const auto indented = orvane::json::parse(orvane::json::dump_indented(*lenient, 2), strict);
  ORVANE_FUZZ_REQUIRE(indented.has_value());
  ORVANE_FUZZ_REQUIRE(orvane::json::dump(*indented) == compact);
  return 0;
}
