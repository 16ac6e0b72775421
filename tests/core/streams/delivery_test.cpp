// Delivering finished tracks (joined by ffmpeg, or two files without it, under free or replaced
// names) and recording live streams (progress from the file, the recorder's whole group ended on a
// stop, the remux). ffmpeg makes the media here; recorders are small shell scripts.

#include <signal.h>

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/streams/join.hpp"
#include "core/streams/live.hpp"
#include "platform/child_process.hpp"
#include "tests/core/media/pinned_inputs.hpp"
#include "tests/core/streams/files.hpp"
#include "tests/core/transfer/fixture.hpp"
#include "tests/support/private_media.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using core::streams::StreamDelivery;

// The codec types of a media file's streams, in order ("video", "audio").
std::string stream_types(const fs::path& file) {
  TempDir dir;
  const auto out = dir.path() / "probe.txt";
  // The paths go in as $0 and $1, so the shell doesn't interpret characters in them. ffprobe
  // prints one type per line and tr turns each line end into a space, which is why the expected
  // strings end in one: "video audio ".
  run({"sh", "-c", "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 \"$0\" | tr '\\n' ' ' > \"$1\"",
       file.string(), out.string()});
  return read_file(out);
}

// Two seconds of video only (mp4) and audio only (m4a), made once.
struct Media {
  // Declared before the paths, which are built from it: members are initialized in the order of
  // declaration.
  TempDir dir{"orvane-media-"};
  fs::path video = dir.path() / "v.mp4";
  fs::path audio = dir.path() / "a.m4a";
  fs::path ts = dir.path() / "av.ts";
  // The order counts, because the third command reads the files the first two made. It copies both
  // streams without encoding them again and gives a transport stream that stands in for a finished
  // live recording.
  Media() {
    run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2",
         "-c:v", "libx264", "-preset", "ultrafast", video.string()});
    run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac",
         audio.string()});
    run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", video.string(), "-i", audio.string(), "-c", "copy",
         "-f", "mpegts", ts.string()});
  }
  static const Media& get() {
    // Built on the first call and kept until the program ends, so the encoding cost is paid once.
    // As the tests share these files, they have to copy them and never move or change them.
    static const Media media;
    return media;
  }
};

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(parts_);
    fs::create_directories(dl_);
    // The log capture is shared by the whole program, so warnings from an earlier test would be
    // counted here without this.
    LogCapture::instance().clear();
  }

  // Two track part files (video first unless `audio_first`) and the delivery of them.
  StreamDelivery two_tracks(bool audio_first = false) {
    // Fills parts_ as a finished download would leave it. Names and parts are matched by index.
    // The copies don't overwrite, so calling this twice in one test works only if the delivery in
    // between took the earlier part files away.
    const auto& m = Media::get();
    StreamDelivery d;
    d.dir = dl_;
    d.track_names = {"clip.video.mp4", "clip.audio.m4a"};
    d.track_parts = {parts_ / "clip.video.mp4.orvanepart", parts_ / "clip.audio.m4a.orvanepart"};
    fs::copy_file(m.video, d.track_parts[0]);
    fs::copy_file(m.audio, d.track_parts[1]);
    if (audio_first) {
      // Both lists are swapped together to keep each name with its file. ffmpeg then gets the
      // audio file where it expects the video, which makes the join fail with a real ffmpeg.
      std::swap(d.track_names[0], d.track_names[1]);
      std::swap(d.track_parts[0], d.track_parts[1]);
    }
    d.output_name = "clip.mp4";
    d.merged_part = parts_ / "clip.mp4.orvanepart";
    d.state = parts_ / "clip.mp4.orvanestate";
    // The content doesn't matter here; the file exists so that the tests can see it removed after
    // delivery.
    write_file(d.state, "[]");
    return d;
  }

  // Takes the delivery by value and moves that copy into the coroutine, so a test can still use
  // the paths in its own copy afterwards. An empty ffmpeg path means there is none to run.
  proto::Result<fs::path> join(StreamDelivery d, std::optional<fs::path> ffmpeg) {
    return run_coro(io_, core::streams::join_stream_tracks(std::move(d), std::move(ffmpeg)));
  }

  static std::size_t warnings() {
    return LogCapture::instance().with_message(std::string(core::streams::kSeparateFilesWarning)).size();
  }

  TempDir dir_;
  fs::path parts_ = dir_.path() / "parts";
  fs::path dl_ = dir_.path() / "dl";
  boost::asio::io_context io_;
};

TEST_F(Delivery, VideoAndAudioJoinIntoOneFile) {
  auto d = two_tracks();
  auto joined = join(d, platform::find_program("ffmpeg"));
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ(*joined, dl_ / "clip.mp4");
  EXPECT_EQ(stream_types(*joined), "video audio ");
  // After a join nothing of the download may be left: neither the two tracks, nor the file ffmpeg
  // wrote to, nor the saved state.
  for (const auto& p : {d.track_parts[0], d.track_parts[1], d.merged_part, d.state}) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(warnings(), 0u);
}

// Covers a join that can't be started and one that ffmpeg gives up on. Both still count as a
// successful delivery, and the path returned is that of the first track, so it is the audio file
// when audio comes first.
TEST_F(Delivery, WithoutAWorkingJoinBothFilesAreDeliveredWithOneWarning) {
  struct Case {
    std::string name;
    bool audio_first;
    bool with_ffmpeg;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"no ffmpeg", false, false, "clip.video.mp4"},
      {"ffmpeg finds no video in the first input", true, true, "clip.audio.m4a"},
  };
  for (const auto& c : cases) {
    // Files and warnings of the previous row would otherwise blur the checks on names and on the
    // count below.
    fs::remove_all(dl_);
    fs::create_directories(dl_);
    LogCapture::instance().clear();
    auto d = two_tracks(c.audio_first);
    auto delivered = join(d, c.with_ffmpeg ? platform::find_program("ffmpeg") : std::nullopt);
    ASSERT_TRUE(delivered) << c.name << ": " << delivered.error().display();
    EXPECT_EQ(*delivered, dl_ / c.result) << c.name;
    EXPECT_EQ(stream_types(dl_ / "clip.video.mp4"), "video ") << c.name;
    EXPECT_EQ(stream_types(dl_ / "clip.audio.m4a"), "audio ") << c.name;
    EXPECT_FALSE(fs::exists(d.merged_part)) << c.name;
    EXPECT_FALSE(fs::exists(d.state)) << c.name;
    // One warning for the delivery, not one for each of the two files.
    EXPECT_EQ(warnings(), 1u) << c.name;
  }
}

// A track holds the site's bytes: one that is a playlist or a concat script naming a private
// video fails the join and the tracks are delivered as they came, the private video in none.
TEST_F(Delivery, ATrackThatIsAPlaylistJoinsNothingItNames) {
  make_private_videos(parts_);
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HLS playlist", playlist_naming(parts_ / "private.ts")},
      {"concat script", concat_naming("private.mp4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dl_);
    fs::create_directories(dl_);
    LogCapture::instance().clear();
    auto d = two_tracks();
    // Replaces the real video that two_tracks just copied, while the audio stays a proper file, so
    // the text in the first track is what makes the join fail.
    write_file(d.track_parts[0], c.body);
    auto delivered = join(d, platform::find_program("ffmpeg"));
    ASSERT_TRUE(delivered) << delivered.error().display();
    EXPECT_EQ(*delivered, dl_ / "clip.video.mp4");
    EXPECT_EQ(read_file(dl_ / "clip.video.mp4"), c.body);
    EXPECT_EQ(warnings(), 1u);
    EXPECT_EQ(files_with_private_marker(dir_.path()), std::vector<std::string>{});
  }
}

TEST(StreamFfmpegInputs, TheJoinAndTheRemuxReadTheirInputsAsMediaOnly) {
  // Names of the formats ffmpeg may read. Neither hls nor concat is among them, and those are the
  // ones that would open further files named inside an input.
  const std::string parts = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mpegts,flv,aac,mp3,ogg,wav,flac";
  // The input expected for a path: /p/v becomes file:/p/v, so ffmpeg takes it as a local file even
  // if the name looks like another protocol.
  const auto part = [&](const char* path) { return FfmpegInput{std::string("file:") + path, "file", "-format_whitelist", parts}; };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<FfmpegInput> inputs;
  };
  const std::vector<Case> cases = {
      {"join", core::streams::join_arguments("/p/v", "/p/a", core::streams::kMkvOutput, "/p/o"), {part("/p/v"), part("/p/a")}},
      {"remux to mp4", core::remux_arguments("/d/s.live.ts", "/d/s.mp4", "mp4"), {part("/d/s.live.ts")}},
      {"remux to mkv", core::remux_arguments("/d/s.live.webm", "/d/s.mkv", "mkv"), {part("/d/s.live.webm")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ffmpeg_inputs(c.args), c.inputs);
  }
}

// With overwrite off, a taken name gets a number before the extension and the older file keeps its
// content. With it on, the new file takes the older one's place.
TEST_F(Delivery, NamesAreNumberedUnlessOverwriteIsOn) {
  struct Case {
    bool overwrite;
    std::string name;
  };
  for (const Case& c : {Case{false, "clip (1).ts"}, Case{true, "clip.ts"}}) {
    fs::remove_all(dl_);
    fs::create_directories(dl_);
    write_file(dl_ / "clip.ts", "older");
    write_file(parts_ / "clip.ts.orvanepart", "newer");
    auto placed = core::streams::finalize_stream_output(dl_, c.overwrite, parts_ / "clip.ts.orvanepart", "clip.ts");
    ASSERT_TRUE(placed) << placed.error().display();
    EXPECT_EQ(*placed, dl_ / c.name);
    EXPECT_EQ(read_file(*placed), "newer");
    if (!c.overwrite) {
      EXPECT_EQ(read_file(dl_ / "clip.ts"), "older");
    }
  }
}

// A rename can't cross from one file system to another, so finalize_stream_output has to copy the
// bytes and then delete the part. /dev/shm is memory-backed and normally a volume of its own.
TEST_F(Delivery, APartFolderOnAnotherVolumeIsCopiedThenRemoved) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir shm("orvane-shm-");
  // The TempDir only lends its unique name; the folder under /dev/shm is made here and has to be
  // removed by hand at the end.
  const fs::path other = fs::path("/dev/shm") / shm.path().filename();
  fs::create_directories(other);
  write_file(other / "clip.ts.orvanepart", "bytes");
  auto placed = core::streams::finalize_stream_output(dl_, false, other / "clip.ts.orvanepart", "clip.ts");
  ASSERT_TRUE(placed) << placed.error().display();
  EXPECT_EQ(read_file(dl_ / "clip.ts"), "bytes");
  EXPECT_FALSE(fs::exists(other / "clip.ts.orvanepart"));
  fs::remove_all(other);
}

TEST(FfmpegHeadersTest, OnlyPrintableValuesBecomeLines) {
  // A tab may stay in a value, but a line break would start a header of its own, so X-Bad is left
  // out whole and not trimmed. Bytes outside ASCII drop the header as well.
  core::HeaderMap headers{{"Referer", "http://a/"}, {"X-Tab", "a\tb"}, {"X-Bad", "a\r\nInjected: 1"}, {"X-Utf", "\xc3\xa9"}};
  EXPECT_EQ(core::ffmpeg_header_text(headers), "Referer: http://a/\nX-Tab: a\tb\n");
  EXPECT_EQ(core::ffmpeg_header_text({}), "");
}

// A recorder: a shell that writes into the folder and keeps a child of its own running.
class LiveRecorder : public ::testing::Test {
 protected:
  core::LiveRecording recording(const std::string& script) {
    core::LiveRecording r;
    r.program = "/bin/sh";
    // After -c and the script, sh takes the next argument as $0, so the folder arrives as $1,
    // which the scripts write to.
    r.args = {"-c", script, "sh", dir_.path().string()};
    r.dir = dir_.path();
    r.stem = "show";
    r.ffmpeg = platform::find_program("ffmpeg").value_or("ffmpeg");
    // The recording gets its own copy of the token, and the progress object is shared, so a test
    // can cancel and watch the counters while the recorder runs.
    r.cancel = cancel_;
    r.progress = progress_;
    return r;
  }

  proto::Result<fs::path> record(core::LiveRecording r) {
    return run_coro(io_, core::record_live_stream(std::move(r)), 2);
  }

  static bool alive(pid_t pid) {
    // A zombie still answers kill(0); its state letter says it is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The process name stands in parentheses and may itself contain spaces or a closing one, so
    // the search is for the last. In "123 (sleep) S 1" the state is two characters after it.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

  TempDir dir_;
  core::CancellationToken cancel_;
  std::shared_ptr<core::TaskProgress> progress_ = std::make_shared<core::TaskProgress>();
  boost::asio::io_context io_;
};

TEST_F(LiveRecorder, AStopEndsTheRecorderAndItsChildrenAndKeepsTheRecording) {
  // Records "data" once, then waits on a child that would run for a long time.
  const std::string script =
      "printf recorded > \"$1/show.live.ts\"; printf decoy > \"$1/show.live.ts.part\"; "
      "sleep 1000 & echo $! > \"$1/child.pid\"; wait";
  // A second thread is needed because record blocks this one until the recording ends. Eight bytes
  // is the length of "recorded"; the five in the .part decoy must not be counted, so a total of 13
  // would never match.
  std::thread stopper([this] {
    wait_until([this] { return progress_->downloaded.load() == 8; });
    cancel_.cancel();
  });
  auto r = recording(script);
  r.ffmpeg = "/bin/false";  // no remux: the recording is the result
  auto result = record(std::move(r));
  // Comes before the first ASSERT, which returns on failure: destroying a thread that hasn't been
  // joined ends the whole program.
  stopper.join();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, dir_.path() / "show.live.ts");
  EXPECT_EQ(progress_->downloaded.load(), 8u);
  EXPECT_EQ(progress_->size.load(), 8u);
  EXPECT_EQ(progress_->connections.load(), 0u);
  const pid_t child = std::stoi(read_file(dir_.path() / "child.pid"));
  // Waits instead of checking once, since a killed process can take a moment to disappear.
  EXPECT_TRUE(wait_until([&] { return !alive(child); })) << "the recorder's child still runs";
}

// Here the recorder ends by itself without a stop. Its transport stream is real media, so the
// remux succeeds and the original is no longer needed.
TEST_F(LiveRecorder, ARecordingIsRemuxedToMp4AndRemoved) {
  const std::string script = "cp \"" + Media::get().ts.string() + "\" \"$1/show.live.ts\"";
  auto result = record(recording(script));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, dir_.path() / "show.mp4");
  EXPECT_EQ(stream_types(*result), "video audio ");
  EXPECT_FALSE(fs::exists(dir_.path() / "show.live.ts"));
}

// The extractor writes what the site sends: a "recording" that is a playlist naming a private
// video is kept as it is, never remuxed into a copy of that video.
TEST_F(LiveRecorder, ARecordingThatIsAPlaylistIsKeptAsItCame) {
  make_private_videos(dir_.path());
  // The name doesn't begin with show.live., so this file isn't itself taken for the recording; the
  // script's copy is.
  const auto playlist = dir_.path() / "bait.m3u8";
  write_file(playlist, playlist_naming(dir_.path() / "private.ts"));
  auto result = record(recording("cp \"" + playlist.string() + "\" \"$1/show.live.mp4\""));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, dir_.path() / "show.live.mp4");
  EXPECT_EQ(read_file(*result), read_file(playlist));
  EXPECT_FALSE(fs::exists(dir_.path() / "show.mp4"));
  EXPECT_FALSE(fs::exists(dir_.path() / "show.mkv"));
  EXPECT_EQ(files_with_private_marker(dir_.path()), std::vector<std::string>{});
}

TEST_F(LiveRecorder, NothingRecordedOrNoRecorderIsAMediaError) {
  // The file is created but has zero bytes, which counts as nothing recorded even though the
  // script ended well.
  auto empty = record(recording("printf '' > \"$1/show.live.ts\""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "extract_failed");

  auto r = recording("");
  r.program = dir_.path() / "no-such-recorder";
  auto missing = record(std::move(r));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "helper_missing");
}

// A file must begin with the given prefix and must not end in .part, so neither the unfinished
// file nor other.live.ts is returned. A folder that doesn't exist gives an empty result, the same
// as one without a match.
TEST(LiveOutputTest, PartFilesAreNeverPicked) {
  TempDir dir;
  write_file(dir.path() / "show.live.ts.part", "x");
  EXPECT_EQ(core::find_live_output(dir.path(), "show.live."), std::nullopt);
  write_file(dir.path() / "show.live.ts", "x");
  write_file(dir.path() / "other.live.ts", "x");
  EXPECT_EQ(core::find_live_output(dir.path(), "show.live."), dir.path() / "show.live.ts");
  EXPECT_EQ(core::find_live_output(dir.path() / "absent", "show.live."), std::nullopt);
}

}  // namespace
}  // namespace orvane::test
