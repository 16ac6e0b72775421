// The extractor's standard error as the classifier and the log summary take it: the code is one of
// the media codes, and the summary is one "ERROR:" line of at most 300 characters with its
// addresses already taken out (summarising it again changes nothing).

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "core/media/extractor_errors.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto err = orvane::fuzz::text(data, size);
  static constexpr std::array<std::string_view, 8> kCodes{
      "drm_protected", "unsupported_site", "private_video",     "geo_blocked",
      "bot_check",     "login_required",   "video_unavailable", "extract_failed"};
  const auto code = orvane::core::classify_extractor_error(err);
  ORVANE_FUZZ_REQUIRE(std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end());
  const auto summary = orvane::core::summarize_extractor_error(err);
  if (summary.empty()) return 0;
  ORVANE_FUZZ_REQUIRE(summary.starts_with("ERROR:"));
  ORVANE_FUZZ_REQUIRE(summary.find('\n') == std::string::npos);
  std::size_t chars = 0;
  for (std::size_t at = 0; at < summary.size(); ++chars) at += orvane::base::decode_utf8(summary, at).length;
  ORVANE_FUZZ_REQUIRE(chars <= orvane::core::kErrorSummaryChars);
  ORVANE_FUZZ_REQUIRE(orvane::core::summarize_extractor_error(summary) == summary);
  return 0;
}
