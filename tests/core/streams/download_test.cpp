// Stream downloads against a local server: segments written in plan order whatever order they
// arrive in, the in-flight limit, a stop and its resume, a part file that lost its tail, keys
// fetched once, whole-file tracks through the HTTP transfer.

#include <atomic>
#include <fstream>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking.hpp"
#include "core/limiter/limiter.hpp"
#include "core/streams/download.hpp"
#include "core/streams/state.hpp"
#include "core/transfer/segmented.hpp"
#include "tests/core/streams/aes.hpp"
#include "tests/core/streams/files.hpp"
#include "tests/core/streams/stream_job.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using core::streams::StreamTrack;

// Bytes of segment `i`, each segment of its own length and content.
std::string segment_bytes(std::size_t i) { return std::string(1000 + 37 * i, static_cast<char>('a' + i % 26)); }

// Runs whole downloads against the local server. serve_segments() scripts the replies and returns
// the track that names them, download() runs the tracks to their end on io_, and the test then
// checks the folder and the server's hit counts. Reply handlers and tests share cancel_,
// stop_once_ and the running counters, so a test that downloads more than once must renew what the
// previous run used up.
class StreamDownload : public ::testing::Test {
 protected:
  StreamDownload() {
    // Names a subfolder that is not created here, so a test can tell from its absence that a
    // download ended before it touched the disk.
    job().dir = dir_.path() / "dl";
    // Gives the output files their base name "clip". The tests script no reply for this address,
    // because the tracks are handed to the download ready made.
    job().url = server_.url("/clip.m3u8");
    // One connection keeps the segments in sequence, so a stop at segment 6 leaves exactly
    // segments 0 to 5 finished. A test of parallel fetches has to raise it.
    job().connections = 1;
  }

  core::DownloadJob& job() { return fixture_.job(); }

  // `count` segments at /s<i>.ts; `hook` sees every request first.
  StreamTrack serve_segments(std::size_t count, std::function<void(std::size_t)> hook = {}) {
    StreamTrack track;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string path = "/s" + std::to_string(i) + ".ts";
      server_.script(path, [this, i, hook](const HttpServer::Request& r) {
        note_start();
        // Runs before the hang flag is set below, so a hook that cancels makes its own request the
        // one that hangs.
        if (hook) hook(i);
        auto reply = HttpServer::file_reply(r, segment_bytes(i));
        // Takes back the count from note_start() once the reply ends, which keeps running_ at the
        // number of replies in flight.
        reply.on_end = [this] { --running_; };
        reply.hang = cancel_.is_cancelled();  // only the stop can end this fetch
        if (i == 0) reply.rate = 20'000;  // the first ends last when several run
        return reply;
      });
      track.segments.push_back({server_.url(path), {}, {}});
    }
    return track;
  }

  static std::string all_segments(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += segment_bytes(i);
    return out;
  }

  core::streams::StreamServices services() {
    // Reads engine_ at the time of the call, so a test that wants another engine has to set it
    // before download().
    return {dir_.path() / "data", {std::make_shared<core::SteadyTimers>(), &pool_, engine_}};
  }

  proto::Result<core::RunOutcome> download(std::vector<StreamTrack> tracks) {
    auto job = fixture_.stream;
    // Copies the job as it stands now. Changes made through job() therefore count from the next
    // download() on, and so does a new cancel_, which is copied just below.
    job.job = std::make_shared<const core::DownloadJob>(fixture_.job());
    job.cancel = cancel_;
    job.timers = std::make_shared<core::SteadyTimers>();
    return run_coro(io_, core::streams::download_stream(std::move(tracks), std::move(job), services()), 2);
  }

  // Raises max_running_ to the highest number of replies seen at once. Several handlers may get
  // here together, so both counters are atomic.
  void note_start() {
    const int now = ++running_;
    int seen = max_running_.load();
    // A failed exchange reloads seen with the current maximum, and the loop ends once that is at
    // least now. With now at 3 and another handler having just stored 4, the second check stops it
    // and the 4 stays.
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
  }

  fs::path out(const std::string& name) const { return dir_.path() / "dl" / name; }

  TempDir dir_;
  HttpServer server_;
  StreamJobFixture fixture_;
  core::CancellationToken cancel_;
  core::BlockingPool pool_{1};
  boost::asio::io_context io_;
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
  // The first exchange(false) returns true and later ones return false, so the hook cancels once
  // and the resumed run gets past the same segment.
  std::atomic<bool> stop_once_{true};
  core::transfer::SegmentedEngine engine_ = &core::transfer::run_segmented_transfer;
};

// A clock that breaks once told to: a limiter on it throws where a fetch takes its bytes.
class BreakingClock final : public core::Timers {
 public:
  Clock::time_point now() const override {
    // Breaks the reading of time alone; wakeup_at() still goes to the real timers, so the error
    // can be traced to this one call.
    if (broken) throw std::runtime_error("the clock broke");
    return Clock::now();
  }
  std::int64_t unix_millis() const override { return 0; }
  std::shared_ptr<core::detail::OneShotEvent> wakeup_at(const boost::asio::any_io_executor& ex,
                                                        Clock::time_point deadline) override {
    return steady_.wakeup_at(ex, deadline);
  }
  std::atomic<bool> broken{false};

 private:
  core::SteadyTimers steady_;
};

TEST_F(StreamDownload, SegmentsLandInPlanOrderWithinTheInFlightLimit) {
  struct Case {
    std::uint64_t connections;
    int limit;
  };
  // Zero connections must behave like one, so the first two cases share the limit 1.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{4, 4}}) {
    TempDir dir;
    job().dir = dir.path();
    job().connections = c.connections;
    // The maximum outlives a download, so without this reset a later case would be judged by an
    // earlier one's peak.
    max_running_ = 0;
    // Twelve segments are more than the highest limit of 4, so fetches have to wait for a free
    // slot. Together they hold 12 * 1000 + 37 * 66 = 14442 bytes.
    auto done = download({serve_segments(12)});
    ASSERT_TRUE(done) << done.error().display();
    const auto& path = std::get<core::Completed>(*done).path;
    EXPECT_EQ(path, dir.path() / "clip.ts");
    // With four connections the slowed segment 0 can finish after its successors, yet its bytes
    // must still come first in the file.
    EXPECT_EQ(read_file(path), all_segments(12)) << c.connections;
    EXPECT_LE(max_running_.load(), c.limit) << c.connections;
    EXPECT_FALSE(fs::exists(dir.path() / "clip.ts.orvanestate"));
    EXPECT_FALSE(fs::exists(dir.path() / "clip.ts.orvanepart"));
  }
}

TEST_F(StreamDownload, AStopResumesAtTheFirstMissingSegment) {
  auto track = serve_segments(10, [this](std::size_t i) {
    // Cancels while segment 6 is being requested, before any of its bytes are sent.
    if (i == 6 && stop_once_.exchange(false)) cancel_.cancel();
  });
  auto stopped = download({track});
  // Lets go of the reply left hanging by the stop before the same server is used for the resume.
  server_.release_stalls();
  ASSERT_TRUE(stopped) << stopped.error().display();
  ASSERT_TRUE(std::holds_alternative<core::Stopped>(*stopped));
  const auto state = core::streams::load_stream_state(out("clip.ts.orvanestate"));
  ASSERT_TRUE(state);
  ASSERT_EQ(state->size(), 1u);
  EXPECT_EQ((*state)[0].done, 6u);
  // Segments 0 to 5 hold 6000 + 37 * 15 = 6555 bytes, which is where the resumed run has to
  // continue writing.
  EXPECT_EQ((*state)[0].bytes, all_segments(6).size());
  // Bytes past the counted segments (a write the state never counted) are cut off.
  { std::ofstream(out("clip.ts.orvanepart"), std::ios::app | std::ios::binary) << "stray tail"; }

  // The old token stays cancelled. Kept in place, it would stop the second run and make the
  // handlers hang their replies again.
  cancel_ = core::CancellationToken();
  auto done = download({track});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_file(std::get<core::Completed>(*done).path), all_segments(10));
  // One hit over both runs shows that the finished segments were not fetched again. Segment 6 is
  // left out because both runs ask for it.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(server_.hits("/s" + std::to_string(i) + ".ts"), 1u) << i;
}

TEST_F(StreamDownload, APartFileShorterThanItsStateStartsTheTrackOver) {
  auto track = serve_segments(6);
  // Claims 4 of 6 segments and 4222 bytes, while the part file written below holds two segments,
  // 2037 bytes.
  core::streams::StreamState state{{6, 4, all_segments(4).size()}};
  // An output stream does not create missing folders, so the folder has to exist before the part
  // file is written.
  fs::create_directories(out(""));
  ASSERT_TRUE(core::streams::save_stream_state(out("clip.ts.orvanestate"), state));
  // What a crash before the data reached the disk leaves: the state counts more than is there.
  { std::ofstream(out("clip.ts.orvanepart"), std::ios::binary) << all_segments(2); }

  auto done = download({track});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_file(std::get<core::Completed>(*done).path), all_segments(6));
  // A hit on segment 0 proves a fresh start: the two segments that are on disk are not used as a
  // point to resume from.
  EXPECT_EQ(server_.hits("/s0.ts"), 1u);
}

TEST_F(StreamDownload, AFailedSegmentEndsWithTheStateOfWhatCameBefore) {
  auto track = serve_segments(5);
  // Has to follow serve_segments(), whose own reply for this path it replaces.
  server_.script("/s3.ts", [](const HttpServer::Request&) {
    HttpServer::Response gone;
    gone.status = 404;
    return gone;
  });
  auto failed = download({track});
  ASSERT_FALSE(failed);
  const auto state = core::streams::load_stream_state(out("clip.ts.orvanestate"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)[0].done, 3u);
  // The part file agrees with the state: three segments, 3000 + 37 * 3 = 3111 bytes, and nothing
  // of the error reply.
  EXPECT_EQ(read_file(out("clip.ts.orvanepart")), all_segments(3));
}

TEST_F(StreamDownload, PreparationFailuresTouchNoDisk) {
  auto failed = download({StreamTrack{}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "the playlist has no segments");
  EXPECT_FALSE(fs::exists(out("")));

  // No disk can offer this much free space, so the check fails on every machine.
  job().min_free_space = UINT64_MAX;
  failed = download({serve_segments(2)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), proto::ErrorKind::DiskFull);
  EXPECT_EQ(server_.hits("/s0.ts"), 0u);
}

const core::streams::AesKey kDownloadKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST_F(StreamDownload, KeysAreFetchedOnceAndMustBeSixteenBytes) {
  struct Case {
    std::string key;
    bool ok;
  };
  for (const Case& c : {Case{std::string(kDownloadKey.begin(), kDownloadKey.end()), true}, Case{std::string(15, 'k'), false},
                        Case{std::string(17, 'k'), false}}) {
    // A server of its own gives each case hit counts that start at zero.
    HttpServer server;
    serve_file(server, "/key", c.key);
    StreamTrack track;
    std::string plain;
    for (int i = 0; i < 4; ++i) {
      // Puts the segment number into the IV, so decrypting all four segments with one IV would
      // garble the start of the others.
      const core::streams::Iv iv{static_cast<std::uint8_t>(i)};
      const std::string path = "/e" + std::to_string(i) + ".ts";
      serve_file(server, path, aes128_cbc_encrypt(segment_bytes(i), kDownloadKey, iv));
      track.segments.push_back({server.url(path), {}, core::streams::SegmentKey{server.url("/key"), iv}});
      plain += segment_bytes(i);
    }
    TempDir dir;
    job().dir = dir.path();
    auto done = download({track});
    // Holds for the bad keys too: a key of the wrong length is not asked for again.
    EXPECT_EQ(server.hits("/key"), 1u);
    if (c.ok) {
      ASSERT_TRUE(done) << done.error().display();
      EXPECT_EQ(read_file(std::get<core::Completed>(*done).path), plain);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().display(), "the AES-128 key is not 16 bytes");
      // The key is checked before the first segment is requested.
      EXPECT_EQ(server.hits("/e0.ts"), 0u);
    }
  }
}

TEST_F(StreamDownload, AWholeFileTrackGoesThroughTheHttpTransferAndIsSkippedOnResume) {
  const std::string whole(300'000, 'w');
  serve_file(server_, "/video.mp4", whole);
  // A single segment without range or key is what sends this track through the HTTP transfer.
  StreamTrack video{{{server_.url("/video.mp4"), {}, {}}}, "mp4", false};
  auto audio = serve_segments(4, [this](std::size_t i) {
    if (i == 2 && stop_once_.exchange(false)) cancel_.cancel();
  });
  audio.container = "m4a";
  audio.audio = true;
  auto stopped = download({video, audio});
  server_.release_stalls();
  ASSERT_TRUE(stopped) << stopped.error().display();
  ASSERT_TRUE(std::holds_alternative<core::Stopped>(*stopped));
  EXPECT_EQ(read_file(out("clip.video.mp4.orvanepart")), whole);
  // Recorded instead of assumed to be 1, since the transfer may need several requests for one
  // file. The resume must add none.
  const auto video_hits = server_.hits("/video.mp4");

  cancel_ = core::CancellationToken();
  auto done = download({video, audio});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(server_.hits("/video.mp4"), video_hits);
  // Not real media: ffmpeg cannot join them, so both are delivered as they are.
  EXPECT_EQ(std::get<core::Completed>(*done).path, out("clip.video.mp4"));
  EXPECT_EQ(read_file(out("clip.video.mp4")), whole);
  EXPECT_EQ(read_file(out("clip.audio.m4a")), all_segments(4));
  // The join failed, but nothing may be left under the joined name clip.mp4.
  EXPECT_FALSE(fs::exists(out("clip.mp4.orvanepart")));
  EXPECT_FALSE(fs::exists(out("clip.mp4.orvanestate")));
}

// A track whose fetch throws ends the download with the error instead of leaving it waiting.
TEST_F(StreamDownload, ATrackThatThrowsEndsTheDownloadWithTheError) {
  struct Case {
    const char* name;
    bool whole_file;
    std::string error;
  };
  const Case cases[] = {
      {"a segment fetch", false, "internal error: the clock broke"},
      {"a whole-file transfer", true, "internal error: the engine broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    job().dir = dir.path();
    auto clock = std::make_shared<BreakingClock>();
    job().limiters = {std::make_shared<core::Limiter>(clock, 0)};
    // Set after the limiter is built, so that the error comes from the fetch and not from the
    // setup.
    clock->broken = true;
    engine_ = [](std::string, core::ProbeResult, std::shared_ptr<core::transfer::RangeOpener>, const core::DownloadJob&,
                 core::CancellationToken, std::shared_ptr<core::TaskProgress>,
                 core::transfer::TransferServices) -> boost::asio::awaitable<proto::Result<core::RunOutcome>> {
      throw std::runtime_error("the engine broke");
      // Not reached, but it makes the lambda a coroutine. Without it the exception would leave the
      // call itself instead of arriving when the result is awaited.
      co_return core::Stopped{};
    };
    std::vector<StreamTrack> tracks;
    if (c.whole_file) {
      serve_file(server_, "/video.mp4", std::string(300'000, 'w'));
      tracks.push_back({{{server_.url("/video.mp4"), {}, {}}}, "mp4", false});
      // Removes the broken clock from this case, so the engine's error is the one reported.
      job().limiters.clear();
    } else {
      tracks.push_back(serve_segments(3));
    }
    auto failed = download(tracks);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), c.error);
  }
}

TEST_F(StreamDownload, WithoutFfmpegTwoTracksBecomeTwoFilesAndOneWarning) {
  auto video = serve_segments(3);
  video.container = "mp4";
  StreamTrack audio;
  serve_file(server_, "/a0.m4a", "audio one");
  serve_file(server_, "/a1.m4a", "audio two");
  // "audio one" is 9 bytes long, so the range {0, 9} covers the whole file and the joined text
  // stays complete.
  audio.segments = {{server_.url("/a0.m4a"), core::streams::ByteRange{0, 9}, {}}, {server_.url("/a1.m4a"), {}, {}}};
  audio.container = "m4a";
  audio.audio = true;
  // The capture is shared through instance(), so warnings from earlier tests would spoil the count
  // below.
  LogCapture::instance().clear();
  ScopedEnv path("PATH", dir_.path().string());  // no ffmpeg there, nor in the data folder
  auto done = download({video, audio});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(std::get<core::Completed>(*done).path, out("clip.video.mp4"));
  EXPECT_EQ(read_file(out("clip.video.mp4")), all_segments(3));
  EXPECT_EQ(read_file(out("clip.audio.m4a")), "audio oneaudio two");
  EXPECT_EQ(LogCapture::instance().with_message(std::string(core::streams::kSeparateFilesWarning)).size(), 1u);
}

TEST(StreamNamesTest, BaseNamesTrackNamesAndContainers) {
  struct Case {
    std::string filename;
    std::string url;
    std::string base;
  };
  // The filename wins over the address, and its last extension is dropped: "a.b.c" gives "a.b". A
  // leading dot starts no extension. Without a filename the last part of the address is used, and
  // "video" if that is empty too.
  const std::vector<Case> cases = {
      {"Lecture 1.mp4", "http://h/x/master.m3u8", "Lecture 1"},
      {"", "http://h/x/master.m3u8", "master"},
      {"", "http://h/", "video"},
      {".hidden", "http://h/", ".hidden"},
      {"noext", "http://h/", "noext"},
      {"a.b.c", "http://h/", "a.b"},
  };
  for (const auto& c : cases) {
    core::DownloadJob job;
    job.filename = c.filename;
    job.url = c.url;
    EXPECT_EQ(core::streams::stream_base_name(job), c.base) << c.filename << " " << c.url;
  }
  const StreamTrack mp4{{}, "mp4", false}, m4a{{}, "m4a", true}, ts{{}, "ts", false}, webm{{}, "webm", false};
  using V = std::vector<StreamTrack>;
  EXPECT_EQ(core::streams::stream_track_names(V{ts}, "clip", false), std::vector<std::string>{"clip.ts"});
  // A lone audio track takes the plain name; the ".video" and ".audio" parts appear when two
  // tracks would otherwise compete for it.
  EXPECT_EQ(core::streams::stream_track_names(V{m4a}, "clip", false), std::vector<std::string>{"clip.m4a"});
  EXPECT_EQ(core::streams::stream_track_names(V{mp4, m4a}, "clip", true),
            (std::vector<std::string>{"clip.video.mp4", "clip.audio.m4a"}));
  // MP4 is chosen for mp4 with m4a; a webm or ts video moves the output to MKV.
  EXPECT_EQ(core::streams::stream_output_container(V{mp4, m4a}), core::streams::kMp4Output);
  EXPECT_EQ(core::streams::stream_output_container(V{webm, m4a}), core::streams::kMkvOutput);
  EXPECT_EQ(core::streams::stream_output_container(V{ts, m4a}), core::streams::kMkvOutput);
}

}  // namespace
}  // namespace orvane::test
