// HLS and DASH downloads through the real engine from ffmpeg-made streams on a local server: a
// master playlist with video and audio groups, an AES-128 stream and a DASH manifest become one
// playable file; a stop (a pause, or the engine killed) resumes without fetching a finished
// segment again and ends with the same frames as an uninterrupted run; a live playlist that
// ffmpeg is still writing is recorded until paused.

#include <signal.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/process.hpp"
#include "tests/e2e/folder_server.hpp"
#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Standard output of a shell line run with the arguments after it ($0, $1, ...).
std::string shell(const std::string& line, const std::vector<std::string>& args) {
  TempDir dir;
  const auto out = dir.path() / "out";
  std::vector<std::string> argv = {"sh", "-c", line + " > \"$OUT\""};
  argv.insert(argv.end(), args.begin(), args.end());
  ::setenv("OUT", out.string().c_str(), 1);
  run(argv);
  return read_file(out);
}

std::string stream_types(const fs::path& file) {
  // A transport stream lists its streams twice (under its program too): one line per index.
  return shell("ffprobe -v error -show_entries stream=index,codec_type -of csv=p=0 \"$0\" | grep , | sort -u | cut -d, -f2 | "
               "tr '\\n' ' '",
               {file.string()});
}
double duration(const fs::path& file) {
  return std::stod(shell("ffprobe -v error -show_entries format=duration -of csv=p=0 \"$0\"", {file.string()}));
}
std::string frame_md5(const fs::path& file) {
  return shell("ffmpeg -nostdin -loglevel error -i \"$0\" -f framemd5 -", {file.string()});
}

constexpr int kSeconds = 20;  // every stream, in 2 s segments

// ffmpeg with small test sources into `dir`.
void make_stream(const fs::path& dir, std::vector<std::string> output, int seconds = kSeconds) {
  fs::create_directories(dir);
  const std::string length = std::to_string(seconds);
  std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string(),
      "ffmpeg", "-nostdin", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=" + length,
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=" + length,
      "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "20", "-keyint_min", "20",
      "-sc_threshold", "0", "-c:a", "aac", "-b:a", "32k"};
  argv.insert(argv.end(), output.begin(), output.end());
  run(argv);
}

std::vector<std::string> hls_vod(std::vector<std::string> extra, std::string playlist) {
  std::vector<std::string> args = {"-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_playlist_type", "vod"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(std::move(playlist));
  return args;
}

void make_master(const fs::path& dir) {
  make_stream(dir, hls_vod({"-var_stream_map", "v:0,agroup:aud a:0,agroup:aud,default:yes", "-master_pl_name",
                            "master.m3u8", "-hls_segment_filename", "var_%v/seg%d.ts"},
                           "var_%v/index.m3u8"));
}

void make_aes(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "key.bin", std::ios::binary) << "0123456789abcdef";
  std::ofstream(dir / "keyinfo") << "key.bin\n" << (dir / "key.bin").string() << "\n";
  make_stream(dir, hls_vod({"-hls_key_info_file", "keyinfo"}, "index.m3u8"));
}

void make_dash(const fs::path& dir) { make_stream(dir, {"-f", "dash", "-seg_duration", "2", "m.mpd"}); }

class StreamE2E : public EngineRpc {
 protected:
  void SetUp() override {
    EngineRpc::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  }

  std::string add(const std::string& url, const fs::path& dir, json::Value extra = json::Value::object()) {
    json::Value params{{"url", url}, {"dir", dir.string()}};
    params.update(extra);
    auto added = call("download.add", params);
    EXPECT_TRUE(added["result"].contains("id")) << added.dump();
    return added["result"].value("id", "");
  }

  bool reach_state(const std::string& id, std::string_view state) {
    std::vector<json::Value> seen;
    const auto now = call("download.get", json::Value{{"id", id}}, &seen)["result"];
    if (now["state"] == state) return true;
    return seen_or_await(seen, [&](const json::Value& e) {
      if (e["type"] == "download.updated" && e["download"]["id"] == id && e["download"]["state"] == "error") {
        ADD_FAILURE() << "the download failed: " << e.dump();
        return true;
      }
      return e["type"] == "download.updated" && e["download"]["id"] == id && e["download"]["state"] == state;
    });
  }

  void pause(const std::string& id) {
    ASSERT_EQ(call("download.pause", json::Value{{"ids", json::Value::array({id})}})["result"]["ok"], true);
    ASSERT_TRUE(reach_state(id, "paused"));
  }
  void resume(const std::string& id) {
    ASSERT_EQ(call("download.resume", json::Value{{"ids", json::Value::array({id})}})["result"]["ok"], true);
  }

  // The `done` counts of a stream state file; empty while there is none.
  static std::vector<std::uint64_t> saved_done(const fs::path& state) {
    std::vector<std::uint64_t> done;
    auto parsed = json::parse(read_file(state));
    if (!parsed || !parsed->is_array()) return done;
    for (const auto& r : *parsed) done.push_back(r.value("done", std::uint64_t{0}));
    return done;
  }

  static std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir media_{"orvane-streams-"};
  fs::path dl_ = box_.root() / "dl";
};

TEST_F(StreamE2E, StreamsBecomeOnePlayableFile) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string playlist;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"master playlist with an audio group", make_master, "master.m3u8", "master.mkv"},
      {"AES-128", make_aes, "index.m3u8", "index.ts"},
      {"DASH", make_dash, "m.mpd", "m.mp4"},
  };
  for (const auto& c : cases) {
    const auto folder = media_.path() / c.playlist;
    c.make(folder);
    FolderServer files(folder);
    files.serve();
    const auto dir = dl_ / c.playlist;
    const auto id = add(files.url(c.playlist), dir);
    ASSERT_TRUE(reach_state(id, "completed")) << c.name;
    EXPECT_EQ(files_in(dir), std::vector<fs::path>{c.output}) << c.name;
    EXPECT_EQ(stream_types(dir / c.output), "video audio ") << c.name;
    EXPECT_NEAR(duration(dir / c.output), kSeconds, 0.5) << c.name;
  }
}

struct StopRow {
  const char* name;
  int signal;  // 0: a pause
};
void PrintTo(const StopRow& row, std::ostream* out) { *out << row.name; }

class StreamResume : public StreamE2E, public ::testing::WithParamInterface<StopRow> {};

TEST_P(StreamResume, AStoppedStreamGoesOnWithoutFetchingFinishedSegments) {
  const auto folder = media_.path() / "master";
  make_master(folder);
  FolderServer files(folder);
  std::atomic<bool> holding{true};
  // The video track's eighth segment and everything after it wait while the test stops.
  files.hold = [&](const std::string& name) {
    if (!holding) return false;
    return name.starts_with("var_1/seg") || (name.starts_with("var_0/seg") && std::stoi(name.substr(9)) >= 7);
  };
  files.rate = 20'000;  // a few seconds for the segments before the hold: periodic saves happen
  files.serve();

  const auto whole_dir = dl_ / "whole";
  const auto dir = dl_ / "stopped";
  const auto id = add(files.url("master.m3u8"), dir, json::Value{{"connections", 2}});
  const auto state = dir / "master.mkv.orvanestate";
  ASSERT_TRUE(eventually([&] { return files.hits("var_0/seg7.ts") > 0; }, "the hold is reached"));
  std::vector<std::uint64_t> done;
  if (GetParam().signal == 0) {
    pause(id);
    done = saved_done(state);
  } else {
    // Killed, the engine leaves only what a periodic save wrote: wait for one that counts something.
    ASSERT_TRUE(eventually([&] {
      done = saved_done(state);
      return !done.empty() && done[0] > 0;
    }, "a periodic save"));
    stop_engine(GetParam().signal);
    if (HasFatalFailure()) return;
    done = saved_done(state);
  }
  ASSERT_EQ(done.size(), 2u);
  ASSERT_GT(done[0], 0u);
  holding = false;
  files.server.release_stalls();

  if (GetParam().signal == 0) {
    resume(id);
  } else {
    start_engine_again();
    if (HasFatalFailure()) return;
    ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  }
  ASSERT_TRUE(reach_state(id, "completed"));
  for (std::uint64_t i = 0; i < done[0]; ++i) {
    EXPECT_EQ(files.hits("var_0/seg" + std::to_string(i) + ".ts"), 1u) << "segment " << i << " was fetched again";
  }

  const auto whole_id = add(files.url("master.m3u8"), whole_dir);
  ASSERT_TRUE(reach_state(whole_id, "completed"));
  EXPECT_EQ(files_in(dir), std::vector<fs::path>{"master.mkv"});
  EXPECT_EQ(stream_types(dir / "master.mkv"), stream_types(whole_dir / "master.mkv"));
  EXPECT_DOUBLE_EQ(duration(dir / "master.mkv"), duration(whole_dir / "master.mkv"));
  EXPECT_EQ(frame_md5(dir / "master.mkv"), frame_md5(whole_dir / "master.mkv"));
}

INSTANTIATE_TEST_SUITE_P(Stops, StreamResume, ::testing::Values(StopRow{"Paused", 0}, StopRow{"Killed", SIGKILL}),
                         [](const ::testing::TestParamInfo<StopRow>& info) { return std::string(info.param.name); });

// The processes whose command line holds `text`.
std::vector<int> processes_with(const std::string& text) {
  std::vector<int> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(StreamE2E, ALiveStreamIsRecordedUntilPaused) {
  const auto folder = media_.path() / "live";
  const auto packager = start_live_packager(folder);
  // A loaded machine runs the packager and the recorder slower than real time.
  constexpr auto kLiveLimit = std::chrono::seconds(90);
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "seg2.ts"); }, "the packager writes segments", kLiveLimit));
  FolderServer files(folder);
  files.serve(live_packager_names());

  const auto url = files.url("index.m3u8");
  const auto id = add(url, dl_, json::Value{{"filename", "show.mp4"}});
  // About five seconds of it: five more segments served after the recorder began.
  ASSERT_TRUE(eventually([&] { return processes_with(url).size() == 1; }, "the recorder runs", kLiveLimit));
  const auto served = [&] {
    std::size_t n = 0;
    for (int i = 0; i < 300; ++i) n += files.hits("seg" + std::to_string(i) + ".ts");
    return n;
  };
  const auto at_start = served();
  // The recorder takes the last few at once, then one a second; it writes once it has read enough
  // to know the streams.
  const auto recording = dl_ / "show.live.ts";
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return served() >= at_start + 8 && fs::file_size(recording, ec) > 0 && !ec;
  }, "about five seconds recorded", kLiveLimit));
  // A stop ends the recording; what was recorded is the finished file.
  ASSERT_EQ(call("download.pause", json::Value{{"ids", json::Value::array({id})}})["result"]["ok"], true);
  ASSERT_TRUE(reach_state(id, "completed"));
  EXPECT_TRUE(processes_with(url).empty()) << "a recorder is left behind";
  EXPECT_EQ(files_in(dl_), std::vector<fs::path>{"show.mp4"});
  EXPECT_EQ(stream_types(dl_ / "show.mp4"), "video ");
  EXPECT_GT(duration(dl_ / "show.mp4"), 2.0);
}

}  // namespace
}  // namespace orvane::test
