// A release's checksum file and a helper's version output, as the installer and the version
// reader take them: a digest found is always 64 lower-case hex digits, a version one line.

#include <string>

#include "core/helpers/texts.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(orvane::fuzz::text(data, size));
  for (const auto* asset : {"yt-dlp_linux", "ffmpeg-master-latest-linux64-gpl.tar.xz", ""}) {
    if (const auto digest = orvane::core::parse_checksum_file(text, asset)) {
      ORVANE_FUZZ_REQUIRE(digest->size() == 64);
      ORVANE_FUZZ_REQUIRE(digest->find_first_not_of("0123456789abcdef") == std::string::npos);
    }
  }
  for (const auto* helper : {"yt-dlp", "ffmpeg"}) {
    if (const auto version = orvane::core::parse_helper_version(helper, text)) {
      ORVANE_FUZZ_REQUIRE(version->find('\n') == std::string::npos);
    }
  }
  return 0;
}
