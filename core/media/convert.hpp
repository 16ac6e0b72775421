#pragma once
// Converting a finished file to MP4 with ffmpeg: the passes a target makes ("mp4" copies what MP4
// can hold and re-encodes the rest, falling back to re-encoding everything; "compress" re-encodes
// smaller), what is read from ffmpeg's probe text, and the `-progress pipe:1` lines turned into a
// share of the download's size. The source file is never touched.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "proto/error.hpp"

namespace orvane::core {

inline constexpr std::chrono::seconds kConversionProbeLimit{60};

// Seconds of "hh:mm:ss.xx", "mm:ss" or "ss" (the whole text trimmed, each part a finite decimal).
std::optional<double> parse_clock_time(std::string_view text);
// The codec of the first stream of `kind` ("Video", "Audio") in ffmpeg's probe text.
std::optional<std::string> stream_codec(std::string_view probe, std::string_view kind);
// The codec arguments of the first "mp4" pass: copy what MP4 takes, re-encode the rest.
std::vector<std::string> mp4_codec_args(std::string_view probe);
// The duration of the probe text's first "Duration: " line in seconds; 0 when it gives none.
double probe_duration(std::string_view probe);

struct ConversionPass {
  std::string file_name;
  std::vector<std::string> codec_args;
  bool operator==(const ConversionPass&) const = default;
};
// The passes of a target, tried in order until one succeeds. `stem` is the source name without its
// last extension.
std::vector<ConversionPass> conversion_passes(std::string_view target, std::string_view stem, std::string_view probe);

// ffmpeg's arguments for one pass, reporting its progress on standard output. The source is read
// as a media file only: a download whose bytes are a playlist or a concat script opens nothing.
std::vector<std::string> pass_args(const std::filesystem::path& source, const ConversionPass& pass,
                                   const std::filesystem::path& output);
// The probe's arguments: ffmpeg describes the source on standard error.
std::vector<std::string> probe_args(const std::filesystem::path& source);

// The microseconds of an "out_time_us=" or "out_time_ms=" line (both carry microseconds).
std::optional<double> progress_micros(std::string_view line);
// The bytes of `total` that `micros` of `duration_seconds` stand for, never more than `total`.
std::uint64_t progress_bytes(double micros, double duration_seconds, std::uint64_t total);

// Splits output that arrives in pieces into lines ("\n", a "\r" before it dropped). A line that
// grows past `kMaxLine` bytes is not one ffmpeg's progress writes: it is dropped whole, so outside
// output never grows the buffer without bound.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 4096;
  explicit LineSplitter(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view bytes);
  // The last line when the output ended without a newline.
  void finish();

 private:
  std::function<void(std::string_view)> on_line_;
  std::string pending_;
  bool overlong_ = false;
};

// What running the passes needs.
struct ConversionRun {
  std::filesystem::path ffmpeg;
  std::filesystem::path source;
  std::filesystem::path dir;  // where the output goes
  std::vector<ConversionPass> passes;
  // Each progress value as ffmpeg reports it, in microseconds from the start of its pass.
  std::function<void(double micros)> on_progress = [](double) {};
  CancellationToken cancel;  // ends a pass's ffmpeg (its whole group) and the remaining passes
};
// Runs the passes in order until one leaves a file; gives its path, or the last pass's error
// ("helper_missing" when ffmpeg does not start, "mux_failed" when it fails or writes nothing). A
// failed pass leaves no output behind.
boost::asio::awaitable<proto::Result<std::filesystem::path>> run_conversion_passes(ConversionRun run);

}  // namespace orvane::core
