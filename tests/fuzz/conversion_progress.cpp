// ffmpeg's output as the conversion reads it: the probe text (duration and stream codecs) and the
// `-progress` lines, split across reads anywhere. Whatever ffmpeg (or a file made to confuse it)
// prints, the bytes reported never pass the total, the codec arguments are one of the fixed sets,
// and no line handed on is longer than the splitter's limit or holds a newline.

#include <cmath>
#include <string>
#include <vector>

#include "core/media/convert.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::core;
  const auto [probe, progress] = orvane::fuzz::split_at_nul(orvane::fuzz::text(data, size));

  const double duration = probe_duration(probe);
  ORVANE_FUZZ_REQUIRE(std::isfinite(duration));
  if (auto seconds = parse_clock_time(probe)) ORVANE_FUZZ_REQUIRE(std::isfinite(*seconds));
  for (const char* kind : {"Video", "Audio"}) {
    if (auto codec = stream_codec(probe, kind)) {
      ORVANE_FUZZ_REQUIRE(codec->find_first_of(" ,\n") == std::string::npos);
    }
  }
  const auto args = mp4_codec_args(probe);
  ORVANE_FUZZ_REQUIRE(args.size() == 4 || args.size() == 6 || args.size() == 10 || args.size() == 12);
  ORVANE_FUZZ_REQUIRE(args[0] == "-c:v");

  // The first byte of the progress text picks the size of the reads.
  const std::size_t step = progress.empty() ? 1 : 1 + static_cast<unsigned char>(progress[0]) % 64;
  const std::uint64_t total = size * 977;
  std::size_t lines = 0;
  LineSplitter split([&](std::string_view line) {
    ++lines;
    ORVANE_FUZZ_REQUIRE(line.size() <= LineSplitter::kMaxLine);
    ORVANE_FUZZ_REQUIRE(line.find('\n') == std::string_view::npos);
    const auto micros = progress_micros(line);
    if (!micros) return;
    ORVANE_FUZZ_REQUIRE(std::isfinite(*micros));
    ORVANE_FUZZ_REQUIRE(progress_bytes(*micros, duration, total) <= total);
    ORVANE_FUZZ_REQUIRE(progress_bytes(*micros, 1e-300, total) <= total);
  });
  for (std::size_t at = 0; at < progress.size(); at += step) split.feed(progress.substr(at, step));
  split.finish();
  ORVANE_FUZZ_REQUIRE(lines <= progress.size() + 1);
  return 0;
}
