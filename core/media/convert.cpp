/*
 * Turns a media file into an MP4 by running ffmpeg in one or more passes. The text of an ffmpeg
 * probe gives the duration and the codecs, from which conversion_passes() picks the arguments;
 * run_conversion_passes() then tries the passes in order until one succeeds. Each pass claims an
 * output file, feeds ffmpeg's progress lines through a LineSplitter to the caller's callback, and
 * removes the file again if it fails.
 */
#include "core/media/convert.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include "base/decimal.hpp"
#include "base/unicode.hpp"
#include "core/process/ffmpeg_input.hpp"
#include "core/names/filename.hpp"
#include "core/process/run.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The codec words ffmpeg prints for the streams an MP4 takes as they are.
constexpr std::array<std::string_view, 5> kCopiedVideo{"h264", "hevc", "av1", "vp9", "mpeg4"};
constexpr std::array<std::string_view, 5> kCopiedAudio{"aac", "mp3", "ac3", "eac3", "opus"};

// No stream of the kind is copied too: "-c copy" of nothing costs nothing.
bool copies(std::span<const std::string_view> codecs, const std::optional<std::string>& codec) {
  return !codec || std::find(codecs.begin(), codecs.end(), *codec) != codecs.end();
}

// Calls `f` with each line of `text` ("\n"-separated, a "\r" before it dropped); stops when `f`
// returns true.
template <class F>
void each_line(std::string_view text, F&& f) {
  // A final newline adds no empty line, while one in the middle does: "a\n\nb\n" gives "a", "" and
  // "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (f(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// A lower `crf` means better quality and a larger file.
std::vector<std::string> reencode_args(std::string_view crf, std::string_view audio_rate) {
  return {"-c:v", "libx264", "-crf", std::string(crf), "-preset", "veryfast", "-pix_fmt", "yuv420p",
          "-c:a", "aac", "-b:a", std::string(audio_rate)};
}

// The output's path, created empty so a second conversion into the same folder at the same time
// picks another name; ffmpeg then writes over the empty file.
proto::Result<fs::path> claim_output(const fs::path& dir, std::string_view name) {
  // unique_path() only proposes a name; O_EXCL makes taking it atomic. If another process creates
  // the file in between, open fails with EEXIST and a new name is asked for. Other errors, such as
  // a missing folder, would not go away by trying again and end the loop.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto path = unique_path(dir, name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return std::unexpected(proto::EngineError::io(std::error_code(errno, std::generic_category())));
  }
  return std::unexpected(proto::EngineError::io(std::make_error_code(std::errc::file_exists)));
}

void remove_output(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A regular file with something in it: an ffmpeg that ends well without writing leaves the empty
// claimed file only.
bool wrote_output(const fs::path& path) {
  std::error_code ec;
  // The `!ec` is needed: on failure file_size() returns the largest value, which would pass as
  // "not empty". symlink_status() does not follow links, so a link at this path is not taken for
  // output.
  return fs::is_regular_file(fs::symlink_status(path, ec)) && fs::file_size(path, ec) > 0 && !ec;
}

proto::EngineError pass_error(const ProcessError& e) {
  switch (e.failure) {
    case ProcessFailure::CannotStart:
      return proto::EngineError::media(proto::MediaFailure::HelperMissing);
    case ProcessFailure::Cancelled:
      return proto::EngineError::invalid("cancelled");
    case ProcessFailure::TimedOut:
    case ProcessFailure::Io:
      break;
  }
  // A failure without a system error still has to yield an error code that says "failed", hence
  // the general I/O error.
  return proto::EngineError::io(e.error ? e.error : std::make_error_code(std::errc::io_error));
}

// Runs one ffmpeg process. Whatever way it fails after the claim, the claimed file is removed,
// which leaves the name free for the next pass.
asio::awaitable<proto::Result<fs::path>> run_pass(const ConversionRun& run, const ConversionPass& pass) {
  auto output = claim_output(run.dir, pass.file_name);
  if (!output) co_return output;
  // The reader may outlive this pass's frame when ffmpeg is killed (a read already done is still
  // handed over), so it holds its own copies and a lock against the last line's hand-over below.
  struct Reader {
    explicit Reader(LineSplitter split) : lines(std::move(split)) {}
    std::mutex mutex;
    LineSplitter lines;
  };
  // The callback runs with the reader's mutex held, and only for lines that carry a time.
  auto reader = std::make_shared<Reader>(LineSplitter([report = run.on_progress](std::string_view line) {
    if (auto micros = progress_micros(line)) report(*micros);
  }));
  ProcessRequest request;
  request.program = run.ffmpeg;
  request.args = pass_args(run.source, pass, *output);
  // Standard error says nothing the job uses.
  request.output_cap = 64 * 1024;
  request.on_output = [reader](std::string_view bytes) {
    std::lock_guard lock(reader->mutex);
    reader->lines.feed(bytes);
  };
  auto done = co_await run_process(std::move(request), run.cancel);
  {
    std::lock_guard lock(reader->mutex);
    // Output may end without a newline; this hands over that last line.
    reader->lines.finish();
  }
  if (!done) {
    remove_output(*output);
    co_return std::unexpected(pass_error(done.error()));
  }
  // A good exit status alone is not enough, as the claimed file may still be empty.
  if (!done->success() || !wrote_output(*output)) {
    remove_output(*output);
    co_return std::unexpected(proto::EngineError::media(proto::MediaFailure::MuxFailed));
  }
  co_return std::move(*output);
}

}  // namespace

// Each colon moves the sum up by a factor of 60: "01:02:03.5" goes 1, 62, 3723.5, and a plain "90"
// stays 90 seconds. One part that isn't a number rejects the whole text.
std::optional<double> parse_clock_time(std::string_view text) {
  text = base::trim(text);
  double total = 0;
  for (;;) {
    const auto colon = text.find(':');
    const auto part = base::parse_float(text.substr(0, colon));
    if (!part) return std::nullopt;
    total = total * 60 + *part;
    if (colon == std::string_view::npos) return total;
    text.remove_prefix(colon + 1);
  }
}

// Takes the word after the first ": Video: " or ": Audio: ", so "Stream #0:0: Video: h264 (High),
// yuv420p" gives "h264". Later streams of the same kind are not looked at.
std::optional<std::string> stream_codec(std::string_view probe, std::string_view kind) {
  const std::string needle = ": " + std::string(kind) + ": ";
  std::optional<std::string> codec;
  each_line(probe, [&](std::string_view line) {
    const auto at = line.find(needle);
    if (at == std::string_view::npos) return false;
    const auto word = line.substr(at + needle.size());
    codec = std::string(word.substr(0, word.find_first_of(" ,")));
    return true;
  });
  return codec;
}

// Video and audio are decided separately: h264 with flac copies the video and encodes only the
// audio.
std::vector<std::string> mp4_codec_args(std::string_view probe) {
  std::vector<std::string> args;
  if (copies(kCopiedVideo, stream_codec(probe, "Video"))) {
    args.insert(args.end(), {"-c:v", "copy"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-crf", "20", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
  }
  if (copies(kCopiedAudio, stream_codec(probe, "Audio"))) {
    args.insert(args.end(), {"-c:a", "copy"});
  } else {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k"});
  }
  return args;
}

// "Duration: 00:01:30.50, start: 0.000000" gives 90.5. A missing or unreadable duration gives 0,
// for which progress_bytes() reports no progress.
double probe_duration(std::string_view probe) {
  constexpr std::string_view kKey = "Duration: ";
  double duration = 0;
  each_line(probe, [&](std::string_view line) {
    line = base::trim(line);
    if (!line.starts_with(kKey)) return false;
    const auto value = line.substr(kKey.size());
    duration = parse_clock_time(value.substr(0, value.find(','))).value_or(0);
    return true;
  });
  return duration;
}

std::vector<ConversionPass> conversion_passes(std::string_view target, std::string_view stem, std::string_view probe) {
  const std::string stem_text(stem);
  if (target == "compress") return {{stem_text + " (compressed).mp4", reencode_args("28", "128k")}};
  // The second pass is the fallback for streams that the first could not copy or mux. It can use
  // the same name because a failed pass removes its file.
  return {{stem_text + ".mp4", mp4_codec_args(probe)}, {stem_text + ".mp4", reencode_args("20", "160k")}};
}

// ffmpeg applies options to the next file named, so the input must come before the maps and
// codecs, and the output last. "-progress pipe:1" writes the lines that run_pass() reads, and "-y"
// is needed because the claimed file already exists.
std::vector<std::string> pass_args(const fs::path& source, const ConversionPass& pass, const fs::path& output) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y"};
  add_local_input(args, source, kConvertFormats);
  // The "?" makes a map optional; without it a file with no video or no audio would fail.
  args.insert(args.end(), {"-map", "0:v?", "-map", "0:a?"});
  args.insert(args.end(), pass.codec_args.begin(), pass.codec_args.end());
  args.insert(args.end(), {"-movflags", "+faststart", fs::absolute(output).string()});
  return args;
}

// With no output named, ffmpeg describes the input and then exits with an error, so the exit
// status says nothing about the file.
std::vector<std::string> probe_args(const fs::path& source) {
  std::vector<std::string> args{"-hide_banner"};
  add_local_input(args, source, kConvertFormats);
  return args;
}

std::optional<double> progress_micros(std::string_view line) {
  // ffmpeg gives microseconds under both keys, despite the "ms", and both are 12 characters long
  // with the "=".
  if (!line.starts_with("out_time_us=") && !line.starts_with("out_time_ms=")) return std::nullopt;
  return base::parse_float(line.substr(12));
}

// Scales the time done to the file's size: 45,000,000 µs of 90 s is 0.5, so 500 of 1000 bytes. The
// negated comparison also turns away a NaN duration.
std::uint64_t progress_bytes(double micros, double duration_seconds, std::uint64_t total) {
  if (!(duration_seconds > 0)) return 0;
  const double fraction = std::clamp(micros / 1'000'000 / duration_seconds, 0.0, 1.0);
  const double bytes = static_cast<double>(total) * fraction;
  // NaN (an infinite duration meets an infinite value) counts as nothing.
  if (!(bytes > 0)) return 0;
  // The largest double below 2^64 converts; 2^64 itself would not.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // Above 2^53 the conversion to double can round `total` up, so the result is capped.
  return std::min(total, static_cast<std::uint64_t>(bytes));
}

// Collects bytes into lines, whatever the chunk borders: "ab" and then "c\n" give one line "abc".
// A line longer than kMaxLine is dropped whole, and `overlong_` stays set across calls until its
// newline arrives.
void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const auto piece = bytes.substr(0, end);
    if (!overlong_ && pending_.size() + piece.size() > kMaxLine) {
      overlong_ = true;
      pending_.clear();
    }
    if (!overlong_) pending_.append(piece);
    if (end == std::string_view::npos) return;
    if (!overlong_) {
      std::string_view line = pending_;
      if (line.ends_with('\r')) line.remove_suffix(1);
      // The view points into `pending_`, which is cleared right after, so the callback must copy
      // what it keeps.
      on_line_(line);
    }
    pending_.clear();
    overlong_ = false;
    bytes.remove_prefix(end + 1);
  }
}

// Hands over an unfinished last line, unless it was overlong, and resets the state, so a second
// call does nothing.
void LineSplitter::finish() {
  if (!overlong_ && !pending_.empty()) {
    std::string_view line = pending_;
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line_(line);
  }
  pending_.clear();
  overlong_ = false;
}

asio::awaitable<proto::Result<fs::path>> run_conversion_passes(ConversionRun run) {
  // This is the answer when there are no passes at all.
  proto::Result<fs::path> last = std::unexpected(proto::EngineError::media(proto::MediaFailure::MuxFailed));
  for (const auto& pass : run.passes) {
    last = co_await run_pass(run, pass);
    // A cancelled run must not go on to the fallback pass; otherwise the last pass's error is the
    // one returned.
    if (last || run.cancel.is_cancelled()) break;
  }
  co_return last;
}

}  // namespace orvane::core
