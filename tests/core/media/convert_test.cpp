// Conversion to MP4: what is read from ffmpeg's probe text and its `-progress` lines, the passes a
// target makes, and the passes run by the real ffmpeg (and by scripts where ffmpeg has to fail in
// one particular way), checked with ffprobe.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/media/convert.hpp"
#include "core/process/run.hpp"
#include "tests/core/media/files.hpp"
#include "tests/core/media/tools.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// What ffmpeg 5.1 prints about a WebM from the test sources.
constexpr std::string_view kWebmProbe =
    "Input #0, matroska,webm, from '/tmp/clip.webm':\n"
    "  Metadata:\n"
    "    ENCODER         : Lavf59.27.100\n"
    "  Duration: 00:00:02.00, start: 0.000000, bitrate: 203 kb/s\n"
    "  Stream #0:0: Video: vp8, yuv420p(tv, progressive), 160x120, SAR 1:1 DAR 4:3, 10 fps, 10 tbr, 1k tbn\n"
    "  Stream #0:1: Audio: vorbis, 44100 Hz, mono, fltp\n"
    "At least one output file must be specified\n";

// Builds a probe text with CRLF line ends, unlike `kWebmProbe`. An empty codec name leaves that
// stream's line out, which is how a source without video or without sound is made. The language in
// brackets after the stream number and the profile after the video codec mean a reader has to find
// the kind inside the line and end the codec at the space or comma.
std::string probe_with(std::string_view video, std::string_view audio) {
  std::string text = "  Duration: 00:00:01.00, start: 0.000000, bitrate: 1 kb/s\r\n";
  if (!video.empty()) text += "  Stream #0:0(und): Video: " + std::string(video) + " (High), yuv420p, 160x120\r\n";
  if (!audio.empty()) text += "  Stream #0:1(eng): Audio: " + std::string(audio) + ", 44100 Hz, mono\r\n";
  return text;
}

// The expected argument lists are put together from these pieces, video first and audio second,
// because the codec of each stream is decided on its own.
const Args kCopyBoth{"-c:v", "copy", "-c:a", "copy"};
const Args kVideoX264{"-c:v", "libx264", "-crf", "20", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
const Args kAudioAac{"-c:a", "aac", "-b:a", "160k"};

// `a` is taken by value, so the shared constants passed in stay as they are.
Args joined(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each colon multiplies what came before by 60: "01:02:03.50" is 1 * 3600 + 2 * 60 + 3.5 = 3723.5,
// and a lone part is seconds. The sign belongs to the first part alone, so "-1:30" is -60 + 30 =
// -30. Blanks around the whole text are accepted, blanks inside it are not, and words such as
// "inf" and "nan" are refused although a general number parser would take them.
TEST(ClockTime, ReadsHoursMinutesAndSeconds) {
  const std::vector<std::pair<std::string_view, std::optional<double>>> cases = {
      {"01:02:03.50", 3723.5}, {"1:30", 90},    {"45.2", 45.2},      {"00:00:05.00", 5},
      {"  1:02  ", 62},        {"\t1:02\n", 62}, {"", std::nullopt}, {"1:xx", std::nullopt},
      {"1: 02", std::nullopt},  // the parts themselves are not trimmed
      {"N/A", std::nullopt},   {"1::2", std::nullopt}, {":5", std::nullopt}, {"inf", std::nullopt},
      {"nan", std::nullopt},   {"-1:30", -30},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_clock_time(text), seconds) << "'" << text << "'";
}

// Zero stands for an unknown duration, whether the line is missing or says N/A. A line counts when
// it begins with the label after its indent: in the last case "Metadata: Duration: 00:00:09.00" is
// passed over and the next line gives 3.
TEST(ProbeText, DurationFromTheFirstDurationLine) {
  const std::vector<std::pair<std::string, double>> cases = {
      {std::string(kWebmProbe), 2.0},
      {"  Duration: N/A, start: 0.000000, bitrate: N/A\n", 0},
      {"Stream #0:0: Video: h264\n", 0},
      {"", 0},
      // The first matching line decides, even when a later one would read.
      {"Duration: N/A\nDuration: 00:00:09.00\n", 0},
      {"Duration: 00:01:00.00", 60},  // no comma, no newline
      {"  Metadata: Duration: 00:00:09.00\n  Duration: 00:00:03.00, x\n", 3},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(probe_duration(text), seconds) << text;
}

// An empty codec and no codec are different answers: a stream line with nothing after the kind
// gives "", while a text without such a line gives `nullopt`. With two video streams the first
// decides, so a leading mjpeg picture hides the h264 stream behind it.
TEST(ProbeText, CodecOfTheFirstStreamOfAKind) {
  const std::string two_videos = "Stream #0:0: Video: mjpeg, yuvj420p\nStream #0:1: Video: h264, yuv420p\n";
  const std::vector<std::tuple<std::string, std::string_view, std::optional<std::string>>> cases = {
      {std::string(kWebmProbe), "Video", "vp8"},
      {std::string(kWebmProbe), "Audio", "vorbis"},
      {probe_with("h264", "aac"), "Video", "h264"},
      {probe_with("h264", ""), "Audio", std::nullopt},
      {two_videos, "Video", "mjpeg"},
      {"Stream #0:1: Audio: \n", "Audio", ""},
      {"Stream #0:1: Audio:opus\n", "Audio", std::nullopt},  // the needle wants the space
      {"Stream #0:1: Audio: opus", "Audio", "opus"},
  };
  for (const auto& [text, kind, codec] : cases) EXPECT_EQ(stream_codec(text, kind), codec) << kind << " in " << text;
}

// A kind with no stream at all gets "copy" too. That does no harm, because the maps in `pass_args`
// end in "?" and simply match nothing. The two kinds are independent: h264 with flac copies the
// video and encodes the sound.
TEST(Mp4Pass, CopiesWhatMp4HoldsAndReencodesTheRest) {
  const std::vector<std::tuple<std::string, Args>> cases = {
      {probe_with("h264", "aac"), kCopyBoth},
      {probe_with("vp9", "opus"), kCopyBoth},
      {probe_with("hevc", "eac3"), kCopyBoth},
      {std::string(kWebmProbe), joined(kVideoX264, kAudioAac)},
      {probe_with("h264", "flac"), joined({"-c:v", "copy"}, kAudioAac)},
      {probe_with("vp8", "mp3"), joined(kVideoX264, {"-c:a", "copy"})},
      {probe_with("H264", "AAC"), joined(kVideoX264, kAudioAac)},  // compared exactly
      {probe_with("", "vorbis"), joined({"-c:v", "copy"}, kAudioAac)},
      {probe_with("mpeg4", ""), kCopyBoth},
  };
  for (const auto& [probe, args] : cases) EXPECT_EQ(mp4_codec_args(probe), args) << probe;
}

TEST(Mp4Pass, PassesOfEachTarget) {
  // A higher CRF means a smaller file of lower quality, so "compress" uses 28 where the plain
  // conversion uses 20, with 128k instead of 160k for the sound.
  const Args compress{"-c:v", "libx264", "-crf", "28", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                      "-c:a", "aac", "-b:a", "128k"};
  // The probe text does not shorten the work here: "compress" is a single encoding pass, with
  // nothing to fall back to.
  EXPECT_EQ(conversion_passes("compress", "clip", kWebmProbe),
            (std::vector<ConversionPass>{{"clip (compressed).mp4", compress}}));
  // The second pass encodes both streams in case the copy fails. Both passes carry the same file
  // name, which relies on a failed pass's output being removed before the next one picks its name.
  const auto mp4 = std::vector<ConversionPass>{{"clip.mp4", mp4_codec_args(probe_with("h264", "aac"))},
                                               {"clip.mp4", joined(kVideoX264, {"-c:a", "aac", "-b:a", "160k"})}};
  EXPECT_EQ(conversion_passes("mp4", "clip", probe_with("h264", "aac")), mp4);
}

TEST(Mp4Pass, TheSourceIsNamedByItsAbsolutePath) {
  // A relative folder would make "-x.webm" an option and "http:a.webm" an address.
  const auto here = fs::current_path();
  // The folder "dl" need not exist, since this is work on text. The expected paths are built from
  // the current folder, so the test does not depend on where it is started.
  const auto args = pass_args("dl/http:a.webm", {"a.mp4", {"-c:v", "copy"}}, "dl/a.mp4");
  // The list names plain media containers. Playlist and concat formats are not in it, so a source
  // that is really a list of other files is refused instead of followed.
  const std::string formats = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mpegts,flv,aac,mp3,ogg,wav,flac,avi,asf,mpeg";
  // ffmpeg applies options to the next file named, so both whitelists must stand before "-i" and
  // the codec arguments after it. The "?" in the maps lets a source lack video or sound. "-y"
  // stops ffmpeg from asking before it writes over a file, so a free output name has to be settled
  // before it starts.
  const Args want{"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-y",
                  "-protocol_whitelist", "file", "-format_whitelist", formats,
                  "-i", "file:" + (here / "dl/http:a.webm").string(), "-map", "0:v?", "-map", "0:a?",
                  "-c:v", "copy", "-movflags", "+faststart", (here / "dl/a.mp4").string()};
  EXPECT_EQ(args, want);
  // The probe names no output. ffmpeg then describes the input and ends with the complaint that
  // closes `kWebmProbe`, so its text matters here and not its exit code.
  EXPECT_EQ(probe_args("/d/-a.webm"),
            (Args{"-hide_banner", "-protocol_whitelist", "file", "-format_whitelist", formats, "-i", "file:/d/-a.webm"}));
}

// The key must open the line and the number must fill the rest of it: a blank on either side gives
// no value. N/A, which ffmpeg can print before it has a time, is also no value rather than zero.
// 1e400 is beyond what a double holds and is refused as well.
TEST(Progress, OnlyTheOutTimeLinesCount) {
  const std::vector<std::pair<std::string_view, std::optional<double>>> cases = {
      {"out_time_us=1500000", 1'500'000}, {"out_time_ms=1500000", 1'500'000},  // both microseconds
      {"out_time_us=+7", 7},              {"out_time_us=-40000", -40'000},
      {"out_time_us=N/A", std::nullopt},  {"out_time_us=", std::nullopt},
      {"out_time_us= 5", std::nullopt},   {"out_time_us=5 ", std::nullopt},
      {"out_time=00:00:01.500000", std::nullopt}, {"out_time_us", std::nullopt},
      {" out_time_us=5", std::nullopt},   {"progress=end", std::nullopt},
      {"out_time_us=1e400", std::nullopt}, {"out_time_us=nan", std::nullopt},
  };
  for (const auto& [line, micros] : cases) EXPECT_EQ(progress_micros(line), micros) << line;
}

TEST(Progress, ShareOfTheTotalNeverBeyondIt) {
  // As a double this value rounds up to 2^64, which no longer fits the integer type. A full share
  // therefore has to return the total itself and not a product converted back.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::tuple<double, double, std::uint64_t, std::uint64_t>> cases = {
      // micros, duration, total -> bytes
      {1'000'000, 2, 1000, 500},
      {0, 2, 1000, 0},
      {5'000'000, 2, 1000, 1000},  // beyond the duration
      {-9'000'000, 2, 1000, 0},
      {1'000'000, 0, 1000, 0},  // no duration, nothing to measure against
      {1'000'000, -3, 1000, 0},
      {1'000'000, 3, 1000, 333},  // cut, not rounded
      {2'000'000, 2, kMax, kMax},
      {1'000'000, 2, 0, 0},
      {1e300, 1e-300, 1000, 1000},
  };
  // The first row reads: 1,000,000 microseconds of 2 s is half, so 500 of 1000 bytes. In the last
  // row the ratio overflows to infinity, and the result must still be the total.
  for (const auto& [micros, duration, total, bytes] : cases) {
    EXPECT_EQ(progress_bytes(micros, duration, total), bytes) << micros << " of " << duration << " s, total " << total;
  }
}

TEST(Progress, LinesSplitAcrossReadsAndOverlongOnesDropped) {
  std::vector<std::string> lines;
  // Lines are copied into strings at once, so the checks below do not depend on how long the view
  // stays valid.
  LineSplitter split([&](std::string_view line) { lines.emplace_back(line); });
  split.feed("out_time_us=1");
  // Completes "out_time_us=1" to "out_time_us=100" and drops the CR. The empty line is passed on
  // as an empty string, and "out_time" stays pending.
  split.feed("00\r\nframe=3\n\nout_time");
  // The pending "out_time" plus `kMaxLine` more characters passes the limit. The whole line is
  // dropped, including the "=9" that comes in the next read.
  split.feed(std::string(LineSplitter::kMaxLine, 'x'));
  split.feed("=9\nprogress=end");
  // The last line has no newline, so `finish` is what hands over "progress=end".
  split.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"out_time_us=100", "frame=3", "", "progress=end"}));
  // The splitter starts afresh after an overlong line and after `finish`.
  lines.clear();
  // One character over the limit in a single read. `finish` must report nothing for it and must
  // also end the dropping, or the "a" that follows would be lost up to its newline.
  split.feed(std::string(LineSplitter::kMaxLine + 1, 'y'));
  split.finish();
  split.feed("a\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"a"}));
}

// ---- passes run by ffmpeg ----

using test::ffmpeg;

// "codec_type:codec_name" of each stream.
std::vector<std::string> streams_of(const fs::path& file) {
  std::vector<std::string> streams;
  const auto probe = test::ffprobe(file);
  // A value that no expected list contains, so an unreadable file shows up as a plain mismatch.
  if (!probe.contains("streams")) return {"unreadable"};
  for (const auto& s : probe["streams"]) {
    streams.push_back(s["codec_type"].get<std::string>() + ":" + s["codec_name"].get<std::string>());
  }
  return streams;
}

// Each test has its own folder, used for the source and for the outputs, so name clashes between
// the two can be tested. `run` plans the passes from a probe text and drives them to their end on
// a private `io_context`.
class ConversionPasses : public ::testing::Test {
 protected:
  // A two-second VP8/Vorbis WebM.
  fs::path webm(const std::string& name = "clip.webm") {
    const auto path = dir_.path() / name;
    // "-f webm" fixes the container whatever `name` ends in, which lets a test put a WebM under an
    // MP4 name.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=d=2:s=160x120:r=10", "-f", "lavfi", "-i", "sine=d=2", "-c:v", "libvpx",
            "-c:a", "libvorbis", "-shortest", "-f", "webm", path.string()});
    return path;
  }

  struct Outcome {
    proto::Result<fs::path> output;
    std::vector<double> progress;
  };
  // The probe text is given by the test and not read from `source`. A test can therefore claim
  // codecs the file does not have and so steer which passes are planned.
  Outcome run(const fs::path& program, const fs::path& source, std::string_view target, std::string_view probe) {
    // Starts as an error, so an outcome that was not filled in could not pass for a success.
    Outcome outcome{std::unexpected(proto::EngineError::media("none")), {}};
    // `on_progress` writes into the local `outcome` by reference. That holds because `run_coro`
    // gives back the result before this function returns.
    ConversionRun r{.ffmpeg = program,
                    .source = source,
                    .dir = dir_.path(),
                    .passes = conversion_passes(target, source.stem().string(), probe),
                    .on_progress = [&](double micros) { outcome.progress.push_back(micros); },
                    .cancel = {}};
    asio::io_context io;
    outcome.output = test::run_coro(io, run_conversion_passes(std::move(r)));
    return outcome;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // Directory iteration has no fixed order, hence the sort before comparing.
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_{"orvane-convert-"};
};

TEST_F(ConversionPasses, Vp8AndVorbisBecomeH264AndAacWithProgress) {
  const auto source = webm();
  const auto before = test::read_file(source);
  const auto out = run("ffmpeg", source, "mp4", kWebmProbe);
  ASSERT_TRUE(out.output) << out.output.error().display();
  EXPECT_EQ(*out.output, dir_.path() / "clip.mp4");
  EXPECT_EQ(streams_of(*out.output), (std::vector<std::string>{"video:h264", "audio:aac"}));
  ASSERT_FALSE(out.progress.empty());
  // The clip lasts two seconds, so the last reported time has to be past half of it, in
  // microseconds.
  EXPECT_GT(out.progress.back(), 1'000'000) << "ffmpeg reports the time it wrote";
  EXPECT_EQ(test::read_file(source), before) << "the source stays as it was";
}

TEST_F(ConversionPasses, OutputNamesNeverTakeAnExistingFile) {
  const auto source = webm("clip.mp4");  // a WebM under an MP4 name
  // The order of the rows matters, as they share one folder. The source itself holds "clip.mp4",
  // so the first conversion gets " (1)". The last one finds both taken and gets " (2)". For
  // "compress" the number goes after its own suffix.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"mp4", "clip (1).mp4"},
      {"compress", "clip (compressed).mp4"},
      {"compress", "clip (compressed) (1).mp4"},
      {"mp4", "clip (2).mp4"},
  };
  for (const auto& [target, name] : cases) {
    const auto out = run("ffmpeg", source, target, kWebmProbe);
    ASSERT_TRUE(out.output) << target;
    EXPECT_EQ(out.output->filename(), name) << target;
    EXPECT_EQ(streams_of(*out.output), (std::vector<std::string>{"video:h264", "audio:aac"})) << name;
  }
}

TEST_F(ConversionPasses, TwoConversionsAtOnceIntoOneFolderTakeTwoNames) {
  // "a.webm" and "a.mkv" both become "a.mp4"; started together, neither may write over the other.
  const auto webm_source = webm("a.webm");
  const auto mkv_source = dir_.path() / "a.mkv";
  // Copying the streams into Matroska keeps VP8 and Vorbis, so the one probe text is true for both
  // sources.
  ffmpeg({"-i", webm_source.string(), "-c", "copy", mkv_source.string()});
  std::vector<proto::Result<fs::path>> outputs;
  asio::io_context io;
  // Both coroutines are spawned before `io.run()`, so they overlap and each has to settle its name
  // while the other is under way. The file stem is passed as "a" for both to force the clash.
  for (const auto& source : {webm_source, mkv_source}) {
    ConversionRun r{.ffmpeg = "ffmpeg",
                    .source = source,
                    .dir = dir_.path(),
                    .passes = conversion_passes("mp4", "a", kWebmProbe),
                    .cancel = {}};
    // The handlers run inside `io.run()` on this thread, so `outputs` needs no lock. They arrive
    // in order of finishing, which is not fixed, so the names are sorted before the check.
    asio::co_spawn(io, run_conversion_passes(std::move(r)), [&](std::exception_ptr, proto::Result<fs::path> out) {
      outputs.push_back(std::move(out));
    });
  }
  io.run();
  ASSERT_EQ(outputs.size(), 2u);
  ASSERT_TRUE(outputs[0] && outputs[1]);
  std::vector<std::string> names{outputs[0]->filename().string(), outputs[1]->filename().string()};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a (1).mp4", "a.mp4"}));
  for (const auto& out : outputs) EXPECT_EQ(streams_of(*out), (std::vector<std::string>{"video:h264", "audio:aac"}));
}

TEST_F(ConversionPasses, AFailedCopyFallsBackToReencoding) {
  const auto source = webm();
  // Stands in for an ffmpeg whose copy fails: the first pass copies, the second re-encodes.
  const auto program = test::write_script(dir_.path(), "ffmpeg-no-copy", R"(for last; do :; done
for a in "$@"; do [ "$a" = copy ] && { echo partial >"$last"; exit 1; }; done
exec ffmpeg "$@")");
  // The probe text claims H.264 and AAC for a VP8/Vorbis file, so the first pass is planned as a
  // copy. The script's empty loop leaves its last argument, the output path, in `last`. For a copy
  // it writes a partial file there and fails; otherwise it hands over to the real ffmpeg.
  const auto out = run(program, source, "mp4", probe_with("h264", "aac"));
  ASSERT_TRUE(out.output) << out.output.error().display();
  EXPECT_EQ(out.output->filename(), "clip.mp4") << "the failed pass's output is gone, so its name is free again";
  EXPECT_EQ(streams_of(*out.output), (std::vector<std::string>{"video:h264", "audio:aac"}));
}

TEST_F(ConversionPasses, FailuresLeaveNoOutput) {
  const auto source = dir_.path() / "clip.webm";
  // The scripts below do not read the source, so its content does not matter. The temporary stream
  // closes at the end of the statement, which puts the text on disk.
  std::ofstream(source) << "not media";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // name, script body, error code
      {"fails", R"(for last; do :; done; echo out_time_us=5; echo half >"$last"; exit 1)", "mux_failed"},
      {"writes-nothing", "echo out_time_us=5; exit 0", "mux_failed"},
      {"removes-it", R"(for last; do :; done; rm -f "$last"; exit 0)", "mux_failed"},
      {"killed", "kill -9 $$", "mux_failed"},
  };
  // Exit code 0 is not enough for success: "writes-nothing" and "removes-it" both end with 0 and
  // still count as failed, because no usable output is left. Ending by a signal gives the same
  // error code.
  for (const auto& [name, body, code] : cases) {
    const auto program = test::write_script(dir_.path(), name, body);
    const auto out = run(program, source, "mp4", kWebmProbe);
    ASSERT_FALSE(out.output) << name;
    EXPECT_EQ(out.output.error().code(), code) << name;
    EXPECT_FALSE(fs::exists(dir_.path() / "clip.mp4")) << name;
  }
  // A program that cannot be started has its own code, apart from one that ran and failed.
  const auto missing = run(dir_.path() / "no-such-ffmpeg", source, "compress", kWebmProbe);
  ASSERT_FALSE(missing.output);
  EXPECT_EQ(missing.output.error().code(), "helper_missing");
  // The scripts live in the output folder, so they are listed with the source. The full list also
  // rules out leftovers under numbered or "(compressed)" names, which the check inside the loop
  // would miss.
  EXPECT_EQ(files(), (std::vector<std::string>{"clip.webm", "fails", "killed", "removes-it", "writes-nothing"}));
}

}  // namespace
}  // namespace orvane::core
