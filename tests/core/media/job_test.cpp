// The media download job with a stand-in extractor (its report points at streams served on
// 127.0.0.1) and the real ffmpeg: parts joined with subtitles and cover, a restart that fetches
// only what is missing, two downloads of one title in one folder, the move without ffmpeg, a file
// of the user's that appears at the last moment, a failed join, a clip, a stop during the probe and
// a live recording.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <fstream>
#include <set>

#include "async/blocking.hpp"
#include "core/helpers/locate.hpp"
#include "core/media/job.hpp"
#include "core/media/state.hpp"
#include "core/process/run.hpp"
#include "core/transfer/segmented.hpp"
#include "tests/core/media/files.hpp"
#include "tests/core/transfer/fixture.hpp"
#include "tests/support/private_media.hpp"
#include "tests/support/process_group.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/temp_dir.hpp"

// Fault injection for the placement race: while a path is set, a file of the user's appears there
// just before the first move (rename or renameat2) that aims at it, as if made at that moment.
namespace {
// Guards the path below, since a move may happen on a pool thread while the test sets or clears
// it.
std::mutex appear_mutex;
std::string appear_at;

// Works once per setting: the path is cleared before the file is made, so a second move to the
// same name goes through undisturbed. The comparison is on the text, so the path set must be
// spelled as the code under test spells it. An empty path means the injection is off.
void appear_if_aimed_at(const char* to) {
  std::lock_guard lock(appear_mutex);
  if (appear_at.empty() || appear_at != to) return;
  appear_at.clear();
  // `O_EXCL` leaves a file that is already there alone instead of writing into it.
  const int fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string_view mine = "the user's own file";
  // The callers are `noexcept` C functions, so a failed write cannot be reported by an exception.
  // Ending the program is better than testing against an empty file.
  if (::write(fd, mine.data(), mine.size()) < 0) std::abort();
  ::close(fd);
}

// An empty path turns the injection off again.
void appear_before_move(const std::filesystem::path& path) {
  std::lock_guard lock(appear_mutex);
  appear_at = path.string();
}
}  // namespace

// Defined in the test program, this takes the place of the C library's function for calls that are
// resolved at load time. `RTLD_NEXT` finds the next definition, the library's own, so the move
// still takes place. The lookup is done once, and the initialisation of a local static is
// thread-safe.
extern "C" int rename(const char* from, const char* to) noexcept {
  appear_if_aimed_at(to);
  using Real = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

// Compares `to` alone and not `to_dir`. That is enough for an absolute path, for which the system
// ignores the folder descriptor.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  appear_if_aimed_at(to);
  using Real = int (*)(int, const char*, int, const char*, unsigned);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
  return real(from_dir, from, to_dir, to, flags);
}

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Value;
using test::read_file;
using test::write_script;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Runs a program to its end on its own `io_context`, so it can be called outside a fixture, as the
// `Media` constructor does. A failure throws instead of recording a test failure, because nothing
// that follows could work without the file.
std::string run_tool(const fs::path& program, Args args) {
  asio::io_context io;
  auto out = test::run_coro(io, run_process({.program = program, .args = std::move(args), .time_limit = 120s}));
  // `out` is empty when the program could not be run at all, so its error text is added only when
  // there is a result.
  if (!out || !out->success()) throw std::runtime_error("failed: " + program.string() + (out ? " " + out->err : ""));
  return out->out;
}

// Names the real program by its full path, so the helper overrides that the tests set do not
// change how the test media are made. "-nostdin" keeps ffmpeg from reading the terminal.
void ffmpeg(Args args) {
  Args full = {"-nostdin", "-v", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  run_tool("/usr/bin/ffmpeg", full);
}

// "codec,type,attached_pic" per stream, sorted.
std::set<std::string> streams_of(const fs::path& file) {
  const auto out = run_tool("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,codec_type:stream_disposition=attached_pic",
                                                 "-of", "csv=p=0", file.string()});
  // A set makes the order of streams irrelevant, but two streams with equal lines collapse into
  // one.
  std::set<std::string> lines;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

double duration_of(const fs::path& file) {
  return std::stod(run_tool("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}));
}

// Small media made once: a 5 s clip with both streams, its video and audio alone, a cover.
struct Media {
  test::TempDir dir{"orvane-media-job-"};
  std::string clip, video, audio, other_video, cover;
  // The video and audio parts are copied out of the same clip without encoding, so joining them
  // again gives streams that fit together. The other video has a different picture and length, so
  // its bytes cannot be mistaken for the first one's. All files are then read into memory, from
  // where the test server sends them.
  Media() {
    const auto p = [&](const char* n) { return (dir.path() / n).string(); };
    ffmpeg({"-f", "lavfi", "-i", "testsrc=d=5:s=160x120:r=10", "-f", "lavfi", "-i", "sine=d=5", "-c:v", "libx264", "-preset",
            "ultrafast", "-c:a", "aac", "-shortest", p("clip.mp4")});
    ffmpeg({"-i", p("clip.mp4"), "-map", "0:v", "-c", "copy", p("video.mp4")});
    ffmpeg({"-i", p("clip.mp4"), "-map", "0:a", "-c", "copy", p("audio.m4a")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=d=1:s=160x120:r=10", "-c:v", "libx264", "-preset", "ultrafast", p("other.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", p("cover.jpg")});
    clip = read_file(p("clip.mp4"));
    video = read_file(p("video.mp4"));
    audio = read_file(p("audio.m4a"));
    other_video = read_file(p("other.mp4"));
    cover = read_file(p("cover.jpg"));
  }
};
const Media& media() {
  // Made on first use and kept for the rest of the program, so the encoding is paid for once and
  // not per test.
  static const Media m;
  return m;
}

// A test describes the site with `answer`, builds a request with `job` and drives it with `run`;
// `completed` then takes out the path. The folders live as long as the test, so calling `run`
// twice shows what a second start makes of the files the first one left.
class MediaJob : public ::testing::Test {
 protected:
  void SetUp() override {
    serve("/video.mp4", media().video);
    serve("/other.mp4", media().other_video);
    serve("/cover.jpg", media().cover);
    serve("/en.vtt", "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nhello\n");
    // The flag is read at each request, so a test can make the sound fail in one run and succeed
    // in the next without setting up the route again.
    server_.script("/audio.m4a", [this](const test::HttpServer::Request& r) {
      if (!audio_up_) return test::HttpServer::Response{.status = 404};
      return test::HttpServer::file_reply(r, media().audio);
    });
    use_ffmpeg("/usr/bin/ffmpeg");
  }
  // The overrides are not part of the fixture and would outlast it, leaving the next test with
  // paths into a deleted folder.
  void TearDown() override { set_helper_path_overrides({}); }

  // The handler owns the body, so the caller's string may go away. Serving a path again is how a
  // test changes what the site sends.
  void serve(const std::string& path, std::string body) {
    server_.script(path, [body = std::move(body)](const test::HttpServer::Request& r) {
      return test::HttpServer::file_reply(r, body);
    });
  }
  // The overrides are set as a pair, so the extractor's path is given again each time. That makes
  // the order of `use_ffmpeg` and `answer` free.
  void use_ffmpeg(const fs::path& path) { ffmpeg_ = path; set_helper_path_overrides({extractor_.string(), ffmpeg_.string()}); }

  // The extractor answers every probe with `report` and logs its arguments, one run per line.
  void answer(const Value& report) {
    const auto file = scripts_.path() / "report.json";
    std::ofstream(file) << json::dump(report);
    // "$*" puts all arguments on one line with single spaces between them, which is why the tests
    // look for pieces such as "-f best ". The log is appended to, so it covers every run in a
    // test.
    extractor_ = write_script(scripts_.path(), "yt-dlp",
                              "echo \"$*\" >> '" + log_.string() + "'\ncat '" + file.string() + "'");
    set_helper_path_overrides({extractor_.string(), ffmpeg_.string()});
  }
  std::vector<std::string> extractor_runs() const {
    std::vector<std::string> runs;
    // Before the first run there is no log. The stream then fails to open and the list stays
    // empty.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }

  // "none" as a codec means the format lacks that kind of stream, which is how the parts of a pair
  // are told from a complete file.
  Value format(const std::string& id, const std::string& path, const std::string& ext, const char* vcodec,
               const char* acodec) const {
    return Value{{"format_id", id}, {"url", server_.url(path)}, {"protocol", "http"}, {"ext", ext},
                 {"vcodec", vcodec}, {"acodec", acodec}};
  }
  // A report with a separate video and audio part, one subtitle and a cover. The format ids 137
  // and 140 come back in the names of the working files and in the recorded selection "137+140".
  Value two_parts(const std::string& video_path = "/video.mp4") const {
    return Value{{"title", "Clip"},
                 {"uploader", "Me"},
                 {"thumbnail", server_.url("/cover.jpg")},
                 {"requested_formats", Value::array({format("137", video_path, "mp4", "avc1.64000d", "none"),
                                                     format("140", "/audio.m4a", "m4a", "none", "mp4a.40.2")})},
                 {"requested_subtitles", Value{{"en", {{"url", server_.url("/en.vtt")}, {"ext", "vtt"}}}}}};
  }

  // The options go through the same record type the engine uses and are stored as its JSON text,
  // so a test with a wrongly typed option is noticed here.
  DownloadJob job(const std::string& filename, const Value& options = Value::object(), bool overwrite = false) const {
    DownloadJob j;
    j.url = "https://video.example/watch?v=1";
    j.dir = dir_.path();
    j.filename = filename;
    j.kind = proto::DownloadKind::Media;
    j.overwrite = overwrite;
    auto read = json::read_record<proto::MediaOptions>(options);
    // `EXPECT_TRUE` and not `ASSERT_TRUE`, because the latter returns without a value and cannot
    // be used in this function.
    EXPECT_TRUE(read);
    if (read) j.media_json = read->to_json_text();
    return j;
  }

  // `meanwhile` runs on a second thread, because this one is blocked until the download ends; it
  // is how a test cancels from outside. It is joined before returning, since it holds references
  // to the test's local variables.
  proto::Result<RunOutcome> run(DownloadJob j, CancellationToken cancel = {}, std::function<void()> meanwhile = {}) {
    asio::io_context io;
    streams::StreamServices services{data_.path(), {timers_, &pool_, &transfer::run_segmented_transfer}};
    std::thread side;
    if (meanwhile) side = std::thread(meanwhile);
    auto outcome = test::run_coro(io, run_media_download(test::make_client(), std::move(j), std::move(cancel), progress_, services));
    if (side.joinable()) side.join();
    return outcome;
  }

  // An error or a stop is recorded as a test failure and gives an empty path, so the test goes on
  // and its later checks on the path fail too.
  static fs::path completed(const proto::Result<RunOutcome>& outcome) {
    if (!outcome) ADD_FAILURE() << outcome.error().display();
    if (!outcome) return {};
    const auto* done = std::get_if<Completed>(&*outcome);
    if (!done) ADD_FAILURE() << "stopped";
    return done ? done->path : fs::path();
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::HttpServer server_;
  // `scripts_` must come before the paths below, whose initial values are made from it: members
  // are initialised in the order they are declared.
  test::TempDir data_, dir_, scripts_;
  fs::path log_ = scripts_.path() / "runs.log";
  fs::path extractor_ = scripts_.path() / "yt-dlp";
  fs::path ffmpeg_;
  std::atomic<bool> audio_up_{true};
  std::shared_ptr<Timers> timers_ = std::make_shared<SteadyTimers>();
  BlockingPool pool_{2};
  std::shared_ptr<TaskProgress> progress_ = std::make_shared<TaskProgress>();
};

TEST_F(MediaJob, PartsSubtitlesAndCoverBecomeOneFileAndNothingElseStays) {
  answer(two_parts());
  const auto path = completed(run(job("Clip.mp4", {{"embed_thumbnail", true}})));
  EXPECT_EQ(path, dir_.path() / "Clip.mp4");
  // "mov_text" is the subtitle form MP4 uses, so the WebVTT text was converted. The 1 in the mjpeg
  // line marks it as an attached cover and not a second video track.
  EXPECT_EQ(streams_of(path), (std::set<std::string>{"h264,video,0", "aac,audio,0", "mov_text,subtitle,0", "mjpeg,video,1"}));
  EXPECT_EQ(files(), std::vector<std::string>{"Clip.mp4"});
  // The counter covers the two parts. The subtitle and the cover are fetched as well but do not
  // add to it.
  EXPECT_EQ(progress_->downloaded.load(), media().video.size() + media().audio.size());
  ASSERT_EQ(extractor_runs().size(), 1u);
  EXPECT_NE(extractor_runs()[0].find("--no-playlist -f "), std::string::npos);
}

// The engine stopped after the video part (here: the audio failed): the next start asks for the
// recorded formats and fetches the audio alone.
TEST_F(MediaJob, ARestartFetchesOnlyTheMissingPartAndAsksForTheRecordedFormats) {
  answer(two_parts());
  audio_up_ = false;
  const auto first = run(job("Clip.mp4", {{"format_id", "best"}}));
  ASSERT_FALSE(first);
  // Taken after the failed run, so the check below shows that the second run made no request for
  // the video at all, not even to ask for its size.
  const auto video_hits = server_.hits("/video.mp4");
  const auto state = read_media_state(dir_.path() / "Clip.mp4.orvanemedia");
  // The request said "best", but the state holds the ids that choice came to. Without them a later
  // "best" could mean another format, and the finished video part would not belong to it. The
  // audio is missing from the list because it was not finished.
  EXPECT_EQ(state, (MediaState{"137+140", {(dir_.path() / "Clip.mp4.f137.mp4").string()}}));

  audio_up_ = true;
  const auto path = completed(run(job("Clip.mp4", {{"format_id", "best"}})));
  EXPECT_EQ(server_.hits("/video.mp4"), video_hits);
  EXPECT_EQ(streams_of(path), (std::set<std::string>{"h264,video,0", "aac,audio,0", "mov_text,subtitle,0"}));
  const auto runs = extractor_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("-f best "), std::string::npos) << runs[0];
  EXPECT_NE(runs[1].find("-f 137+140 "), std::string::npos) << runs[1];
  EXPECT_EQ(files(), std::vector<std::string>{"Clip.mp4"});
}

// Working files named from the title alone would let the second download take the first one's
// finished video part (and its state file) as its own.
TEST_F(MediaJob, TwoDownloadsOfOneTitleInOneFolderKeepTheirWorkingFilesApart) {
  answer(two_parts());
  audio_up_ = false;
  // Leaves a finished video part and a state file behind for the second download to run into.
  ASSERT_FALSE(run(job("Same.mp4")));
  const auto first_state = read_file(dir_.path() / "Same.mp4.orvanemedia");

  audio_up_ = true;
  answer(two_parts("/other.mp4"));
  // Both jobs have the stem "Same" and the same format ids and differ in the ending. The working
  // files carry the full name, as in "Same.mp4.f137.mp4", so the ending is enough to keep them
  // apart.
  const auto second = completed(run(job("Same.mkv", {{"container", "mkv"}})));
  EXPECT_EQ(second, dir_.path() / "Same.mkv");
  // At least one request shows that the second download fetched its own video instead of taking
  // over the first one's part.
  EXPECT_GE(server_.hits("/other.mp4"), 1u);
  EXPECT_EQ(read_file(dir_.path() / "Same.mp4.orvanemedia"), first_state);
  EXPECT_TRUE(fs::exists(dir_.path() / "Same.mp4.f137.mp4"));
}

TEST_F(MediaJob, OneFittingFormatIsMovedWithoutFfmpegAndATakenNameIsKeptUnlessOverwriting) {
  struct Case {
    bool overwrite;
    const char* result;
  };
  for (const auto& c : {Case{false, "v (1).mp4"}, Case{true, "v.mp4"}}) {
    SCOPED_TRACE(c.result);
    // The rows share the fixture, so the first row's result must go before the second starts, or
    // the numbering would begin from other files.
    for (const auto& name : files()) fs::remove(dir_.path() / name);
    std::ofstream(dir_.path() / "v.mp4") << "the user's own file";
    const auto marker = scripts_.path() / "ffmpeg-ran";
    // This ffmpeg leaves a marker and fails. Any use of it would show by the marker, even if the
    // download recovered from the failure.
    use_ffmpeg(write_script(scripts_.path(), "ffmpeg", "touch '" + marker.string() + "'; exit 1"));
    Value report = format("18", "/video.mp4", "mp4", "avc1.64000d", "none");
    report["title"] = "v";
    answer(report);
    const auto path = completed(run(job("v.mp4", Value::object(), c.overwrite)));
    EXPECT_EQ(path, dir_.path() / c.result);
    // Equal bytes show that the file was moved as it came and not repackaged.
    EXPECT_EQ(read_file(path), media().video);
    EXPECT_FALSE(fs::exists(marker));
    if (!c.overwrite) { EXPECT_EQ(read_file(dir_.path() / "v.mp4"), "the user's own file"); }
  }
}

// A file of the user's that appears at the chosen name just before the download is moved there
// (put there by the move itself, below) is never replaced: the download takes the next free name.
TEST_F(MediaJob, AFileThatAppearsJustBeforeThePlacementIsKept) {
  use_ffmpeg(write_script(scripts_.path(), "ffmpeg", "exit 1"));
  Value report = format("18", "/video.mp4", "mp4", "avc1.64000d", "none");
  report["title"] = "v";
  answer(report);
  const auto taken = dir_.path() / "v.mp4";
  // Set right before the run, so the name is still free when the download starts and is taken at
  // the moment of the move. A check made in advance that the name is free cannot pass this test;
  // the move itself must refuse to replace a file.
  appear_before_move(taken);
  const auto path = completed(run(job("v.mp4")));
  // Turns the injection off in case no move aimed at the path, so that it cannot reach into a
  // later test.
  appear_before_move({});
  EXPECT_EQ(path, dir_.path() / "v (1).mp4");
  EXPECT_EQ(read_file(path), media().video);
  EXPECT_EQ(read_file(taken), "the user's own file");
}

TEST_F(MediaJob, AFailedJoinKeepsThePartsAndTheNextStartOnlyJoins) {
  answer(two_parts());
  // Two lines go to the error output before the failure, as a real ffmpeg run would do.
  use_ffmpeg(write_script(scripts_.path(), "ffmpeg", "echo 'first line' >&2; echo 'Conversion failed!' >&2; exit 1"));
  const auto failed = run(job("Clip.mp4"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "mux_failed");
  // The state and both parts must survive, because they are what lets the next start skip the
  // downloads. A part is named from the file name, the format id and its ending: "Clip.mp4" with
  // 140 and "m4a" gives "Clip.mp4.f140.m4a".
  for (const auto* name : {"Clip.mp4.orvanemedia", "Clip.mp4.f137.mp4", "Clip.mp4.f140.m4a"}) {
    EXPECT_TRUE(fs::exists(dir_.path() / name)) << name;
  }
  // The unfinished result of the join is of no use to a later start, so it is not kept.
  EXPECT_FALSE(fs::exists(dir_.path() / "Clip.mp4.orvanepart"));
  // Both counts are added up, so a request for either part in the second run changes the sum.
  const auto hits = server_.hits("/video.mp4") + server_.hits("/audio.m4a");

  use_ffmpeg("/usr/bin/ffmpeg");
  const auto path = completed(run(job("Clip.mp4")));
  EXPECT_EQ(server_.hits("/video.mp4") + server_.hits("/audio.m4a"), hits);
  EXPECT_EQ(streams_of(path), (std::set<std::string>{"h264,video,0", "aac,audio,0", "mov_text,subtitle,0"}));
}

// What a site serves as a part, subtitle or thumbnail may be an HLS playlist or a concat script
// naming a private video: the user's own (absolute "file://") or another download in the folder.
// The join then fails or leaves it out; no file of the folder ever holds the private video.
TEST_F(MediaJob, ServedFilesThatNameLocalVideosNeverBringThemIn) {
  test::TempDir home;
  test::make_private_videos(home.path());
  // The private videos are needed in both places: the playlist names one in `home` by its full
  // path, and the concat script names one by its bare file name, which is looked up beside the
  // script in the download folder.
  test::make_private_videos(dir_.path());
  const auto hls = test::playlist_naming(home.path() / "private.ts");
  const auto concat = test::concat_naming("private.mp4");
  // Each field starts with a harmless value, so a row replaces the one thing it is about. The last
  // row changes nothing and shows that the setup itself works.
  struct Case {
    const char* name;
    std::string video = media().video;
    std::string subtitle = "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nhello\n";
    std::string thumbnail = media().cover;
    bool fails = true;
  };
  const std::vector<Case> cases = {
      {.name = "a video part that is an HLS playlist", .video = hls},
      {.name = "a video part that is a concat script", .video = concat},
      {.name = "a thumbnail that is an HLS playlist", .thumbnail = hls},
      {.name = "a subtitle that is an HLS playlist", .subtitle = hls, .fails = false},
      {.name = "real parts", .fails = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("/bait.mp4", c.video);
    serve("/bait.vtt", c.subtitle);
    serve("/bait.jpg", c.thumbnail);
    Value report = two_parts("/bait.mp4");
    report["thumbnail"] = server_.url("/bait.jpg");
    report["requested_subtitles"]["en"]["url"] = server_.url("/bait.vtt");
    answer(report);
    // Overwriting is on so that the result has the same name in every row.
    const auto outcome = run(job("Clip.mp4", {{"embed_thumbnail", true}}, true));
    if (c.fails) {
      EXPECT_FALSE(outcome);
      if (!outcome) { EXPECT_EQ(outcome.error().code(), "mux_failed"); }
    } else {
      // The subtitle row ends here: a subtitle that turns out to be something else is left out,
      // and the video is finished without it.
      EXPECT_EQ(completed(outcome), dir_.path() / "Clip.mp4");
    }
    EXPECT_EQ(test::files_with_private_marker(dir_.path()), std::vector<std::string>{});
    // Parts kept by a failed join would be taken up by the next row in place of its own files, so
    // they are cleared. The private videos stay, as the following rows need them.
    for (const auto& name : files()) {
      if (!name.starts_with("private.")) fs::remove(dir_.path() / name);
    }
  }
}

// A subtitle in a format ffmpeg cannot read stays out instead of failing the join, and is not
// even fetched.
TEST_F(MediaJob, ASubtitleOfAFormatFfmpegCannotReadIsLeftOut) {
  serve("/en.ttml", "<tt xmlns=\"http://www.w3.org/ns/ttml\"></tt>");
  Value report = two_parts();
  // Added beside the English subtitle, so one language is kept while the other is left out.
  report["requested_subtitles"]["de"] = Value{{"url", server_.url("/en.ttml")}, {"ext", "ttml"}};
  answer(report);
  const auto path = completed(run(job("Clip.mp4")));
  EXPECT_EQ(streams_of(path), (std::set<std::string>{"h264,video,0", "aac,audio,0", "mov_text,subtitle,0"}));
  // A set of streams cannot tell one text track from two, so the request count is what shows that
  // the second subtitle was not used.
  EXPECT_EQ(server_.hits("/en.ttml"), 0u);
  EXPECT_EQ(files(), std::vector<std::string>{"Clip.mp4"});
}

// The extractor copies the page's cookie into each format's headers: a format on another origin
// (another host, or another port of the page's host) gets none of it.
TEST_F(MediaJob, AFormatsCopyOfThePageCookieGoesOnlyToThePagesOrigin) {
  // A second server gives the same host with another port, which makes it a different origin.
  test::HttpServer other_port;
  struct Case {
    const char* name;
    std::string page;
    bool cookie_sent;
  };
  const Case cases[] = {
      {"the page's own origin", server_.url("/watch?v=1"), true},
      {"another port of the page's host", other_port.url("/watch?v=1"), false},
      {"another host", "https://video.example/watch?v=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : files()) fs::remove(dir_.path() / name);
    Value report = format("18", "/video.mp4", "mp4", "avc1.64000d", "none");
    report["title"] = "v";
    // The second header has nothing to do with the page and must arrive in every row. It shows
    // that the cookie alone is held back, not all of the format's headers.
    report["http_headers"] = Value{{"Cookie", "sid=page"}, {"X-Format", "1"}};
    answer(report);
    // The server collects requests over all rows, so the ones from here on belong to this row.
    const auto before = server_.requests("/video.mp4").size();
    auto j = job("v.mp4");
    j.url = c.page;
    completed(run(std::move(j)));
    const auto requests = server_.requests("/video.mp4");
    ASSERT_GT(requests.size(), before);
    // A download may take several requests, and the rule has to hold for each of them.
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("Cookie").has_value(), c.cookie_sent);
      EXPECT_EQ(requests[i].header("X-Format"), "1");
    }
  }
}

// Subtitles that are not embedded stay beside the video, named after it as placed.
TEST_F(MediaJob, AKeptSubtitleIsNamedAfterTheVideo) {
  // With the name taken, the video becomes "Clip (1).mp4" and the subtitle must follow as "Clip
  // (1).en.vtt". Named from the requested title it would seem to belong to the user's own
  // "Clip.mp4".
  struct Case {
    bool name_taken;
    std::string video;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {false, "Clip.mp4", {"Clip.en.vtt", "Clip.mp4"}},
      {true, "Clip (1).mp4", {"Clip (1).en.vtt", "Clip (1).mp4", "Clip.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_taken);
    for (const auto& name : files()) fs::remove(dir_.path() / name);
    if (c.name_taken) std::ofstream(dir_.path() / "Clip.mp4") << "the user's own file";
    answer(two_parts());
    const auto path = completed(run(job("Clip.mp4", {{"embed_subs", false}})));
    EXPECT_EQ(path, dir_.path() / c.video);
    EXPECT_EQ(files(), c.files);
    // The stem is taken from the path that came back, and the text must be the WebVTT as served,
    // not converted.
    EXPECT_EQ(read_file(path.parent_path() / (path.stem().string() + ".en.vtt")), "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nhello\n");
  }
}

TEST_F(MediaJob, AClipIsCutStraightFromTheSite) {
  serve("/clip.mp4", media().clip);
  Value report = format("22", "/clip.mp4", "mp4", "avc1.64000d", "mp4a.40.2");
  report["title"] = "Cut";
  answer(report);
  // From 1 to 3 seconds gives a clip of 2. One bound is a fractional number and the other a whole
  // one, so both JSON forms are read.
  const auto path = completed(run(job("Cut.mp4", {{"clip_start", 1.0}, {"clip_end", 3}})));
  EXPECT_EQ(path, dir_.path() / "Cut.mp4");
  // Frames are a tenth of a second apart and sound comes in packets, so the cut cannot land
  // exactly on the bounds.
  EXPECT_NEAR(duration_of(path), 2.0, 0.35);
  EXPECT_EQ(files(), std::vector<std::string>{"Cut.mp4"});
}

// Options count for the next input only, so headers, bounds and protocols are repeated before each
// "-i". With an end and no start there is a "-to" and no "-ss", and 12.5 is written as "12.500".
TEST(MediaClipArguments, BoundsBeforeEveryInputAndOnlyNetworkProtocols) {
  RequestedFormat video{.format_id = "1", .url = "https://cdn.example/v", .vcodec = "avc1"};
  // Of these three headers "X-Ok" alone gets through. The first has a line break in its value,
  // which would begin a header line of its own, and the cookie is the page's while the stream is
  // on another host.
  RequestedFormat audio{.format_id = "2", .url = "https://cdn.example/a", .http_headers = {{"X-Evil", "a\r\nHost: b"}, {"Cookie", "page=copied"}, {"X-Ok", "1"}}, .acodec = "opus"};
  // The page's cookie is left out of both inputs for the same reason, while the user agent is sent
  // with each.
  HeaderMap headers{{"Cookie", "page=secret"}, {"User-Agent", "UA"}};
  proto::MediaOptions options;
  options.clip_end = 12.5;
  const auto args = clip_arguments({video, audio}, headers, "https://page.example/w", options, std::nullopt, "mp4", "/d/o.mp4");
  const Args expected = {"-hide_banner", "-loglevel", "error", "-y",
                         "-headers", "user-agent: UA\n", "-to", "12.500", "-protocol_whitelist", "http,https,tcp,tls,crypto", "-i", "https://cdn.example/v",
                         "-headers", "user-agent: UA\nX-Ok: 1\n", "-to", "12.500", "-protocol_whitelist", "http,https,tcp,tls,crypto", "-i", "https://cdn.example/a",
                         "-map", "0", "-map", "1", "-c", "copy", "-movflags", "+faststart", "file:/d/o.mp4"};
  EXPECT_EQ(args, expected);
}

TEST_F(MediaJob, ACancelWhileTheExtractorRunsIsAStop) {
  const auto started = scripts_.path() / "started";
  // `exec` makes the sleep take the place of the shell, so the extractor is one process. The
  // marker is made first, so once it exists the extractor is known to be running.
  extractor_ = write_script(scripts_.path(), "yt-dlp", "touch '" + started.string() + "'; exec sleep 30");
  set_helper_path_overrides({extractor_.string(), ffmpeg_.string()});
  CancellationToken cancel;
  // The token is passed as a copy and cancelled through the original, as the two share their
  // state. Waiting for the marker makes the cancel fall into the probe and not before it.
  const auto outcome = run(job("v.mp4"), cancel, [&] {
    if (test::wait_until([&] { return fs::exists(started); })) cancel.cancel();
  });
  // A stop is a successful outcome of its own kind and not an error, so the result must hold a
  // value first.
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(std::holds_alternative<Stopped>(*outcome));
}

// The extractor as recorder: it writes a transport stream, starts a child and waits; the stop
// ends the whole group and the recording becomes an MP4 beside the user's file of that name.
TEST_F(MediaJob, AStoppedLiveRecordingLeavesNoProcessAndBecomesAnMp4) {
  const auto ts = scripts_.path() / "live.ts";
  // Made before the job starts, so that the recorder only has to copy a finished file into place.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=d=2:s=160x120:r=10", "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts", ts.string()});
  const auto pid = scripts_.path() / "pid";
  const auto report = scripts_.path() / "report.json";
  std::ofstream(report) << R"({"title":"Live","is_live":true,"url":"https://live.example/x.m3u8","protocol":"m3u8"})";
  // The script has two roles. Called with "-J" it prints the report; otherwise it skips to "-o"
  // and fills in the ending "ts" for the output name. The copy is made elsewhere and then moved,
  // so the file the test waits for appears whole. The background sleep is the child that must not
  // outlive the stop, and `wait` keeps the recorder running until then.
  extractor_ = write_script(scripts_.path(), "yt-dlp",
                            "case \" $* \" in *' -J '*) cat '" + report.string() + "'; exit 0;; esac\n"
                            "while [ \"$1\" != -o ]; do shift; done\n"
                            "out=$(printf '%s' \"$2\" | sed 's/%(ext)s/ts/')\n"
                            "sleep 600 &\n"
                            "echo $$ > '" + pid.string() + "'\n"
                            "cp '" + ts.string() + "' '" + ts.string() + ".copy' && mv '" + ts.string() + ".copy' \"$out\"\nwait");
  set_helper_path_overrides({extractor_.string(), ffmpeg_.string()});
  std::ofstream(dir_.path() / "Live.mp4") << "kept";
  CancellationToken cancel;
  const auto path = completed(run(job("Live.mp4"), cancel, [&] {
    // Both files are needed before the cancel: the recording, so there is something to turn into
    // an MP4, and the process id, so the group can be checked afterwards.
    if (test::wait_until([&] { return fs::exists(dir_.path() / "Live.mp4.live.ts") && fs::exists(pid); })) cancel.cancel();
  }));
  // The name is taken by the file made above, so the recording gets the next free one.
  EXPECT_EQ(path, dir_.path() / "Live (1).mp4");
  EXPECT_EQ(read_file(dir_.path() / "Live.mp4"), "kept");
  EXPECT_EQ(streams_of(path), std::set<std::string>{"h264,video,0"});
  // The group gets SIGKILL before the recorder's end is awaited; its other members die a moment
  // later, and as zombies they wait for init, not for the engine.
  const pid_t group = std::stoi(read_file(pid));
  // The shell's process id serves as the id of its group. The check is repeated until the group is
  // empty or the wait runs out, because the members do not vanish at the moment the job returns.
  EXPECT_TRUE(test::wait_until([&] { return test::group_members(group).empty(); }));
}

}  // namespace
}  // namespace orvane::core
