// Video pages through the real engine with the system's yt-dlp and ffmpeg, against pages and
// streams served on 127.0.0.1: what a page offers, a page whose best format is separate video and
// audio becoming one file, and the entries a playlist choice adds.

#include <fstream>

#include "platform/process.hpp"
#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

void run(const std::vector<std::string>& argv) {
  const auto status = platform::run_and_wait(argv);
  if (!status || *status != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv.back());
}

// The codec types of a file's streams, sorted and joined with spaces.
std::string stream_types(const fs::path& file) {
  TempDir dir;
  const auto out = dir.path() / "out";
  run({"sh", "-c", "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 \"$0\" | sort | tr '\\n' ' ' > \"$1\"",
       file.string(), out.string()});
  return read_file(out);
}

class MediaE2E : public EngineRpc {
 protected:
  void SetUp() override {
    EngineRpc::SetUp();
    if (HasFatalFailure()) return;
    const json::Value values{{"media.ytdlp_path", "/usr/bin/yt-dlp"},
                             {"media.ffmpeg_path", "/usr/bin/ffmpeg"},
                             {"media.auto_update_ytdlp", false}};
    ASSERT_TRUE(call("settings.set", json::Value{{"values", values}}).contains("result"));
    ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  }

  // Every file under `dir`, served at "/<relative path>".
  void serve_folder(const fs::path& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      server_.script("/" + fs::relative(e.path(), dir).generic_string(),
                     [body = read_file(e.path())](const HttpServer::Request& r) { return HttpServer::file_reply(r, body); });
    }
  }

  void make(std::vector<std::string> args) {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", media_.path().string(), "ffmpeg", "-nostdin",
                                     "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    run(argv);
  }

  bool reach_state(const std::string& id, std::string_view state) {
    std::vector<json::Value> seen;
    const auto now = call("download.get", json::Value{{"id", id}}, &seen)["result"];
    if (now["state"] == state) return true;
    return seen_or_await(seen, [&](const json::Value& e) {
      const bool mine = e["type"] == "download.updated" && e["download"]["id"] == id;
      if (mine && e["download"]["state"] == "error") {
        ADD_FAILURE() << "the download failed: " << e.dump();
        return true;
      }
      return mine && e["download"]["state"] == state;
    });
  }

  HttpServer server_;
  TempDir media_{"orvane-media-e2e-"};
  fs::path dl_ = box_.root() / "dl";
};

TEST_F(MediaE2E, ExtractTellsWhatAPageOffers) {
  make({"-f", "lavfi", "-i", "testsrc=d=1:s=160x120:r=10", "-c:v", "libx264", "-preset", "ultrafast", "clip.mp4"});
  std::ofstream(media_.path() / "page.html")
      << "<html><head><title>Local page</title></head><body><video src=\"/clip.mp4\"></video></body></html>";
  serve_folder(media_.path());
  const auto reply = call("media.extract", json::Value{{"url", server_.url("/page.html")}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  const auto& info = reply["result"];
  EXPECT_EQ(info["drm"], false);
  ASSERT_GE(info["formats"].size(), 1u);
  EXPECT_EQ(info["formats"][0]["protocol"], "http");

  const auto refused = call("media.extract", json::Value{{"url", "ftp://127.0.0.1/x"}});
  EXPECT_EQ(refused["error"]["message"], "invalid URL") << refused.dump();
  EXPECT_EQ(call("media.extract", json::Value::array({server_.url("/page.html")}))["error"]["message"],
            "invalid length 1, expected struct MediaExtractParams with 4 elements");
}

// The best format is an HLS video variant with a separate audio rendition: two parts through the
// engine's stream transfer, one ffmpeg join.
TEST_F(MediaE2E, SeparateVideoAndAudioBecomeOneFile) {
  make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=4", "-f", "lavfi", "-i", "sine=duration=4", "-map", "0:v",
        "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "20", "-c:a", "aac", "-b:a", "32k", "-f", "hls",
        "-hls_time", "2", "-hls_list_size", "0", "-hls_playlist_type", "vod", "-var_stream_map",
        "v:0,agroup:aud a:0,agroup:aud,default:yes", "-master_pl_name", "master.m3u8", "-hls_segment_filename",
        "var_%v/seg%d.ts", "var_%v/index.m3u8"});
  serve_folder(media_.path());
  const auto added = call("media.add", json::Value{{"url", server_.url("/master.m3u8")}, {"dir", dl_.string()}});
  ASSERT_TRUE(added.contains("result")) << added.dump();
  ASSERT_EQ(added["result"]["ids"].size(), 1u);
  const std::string id = added["result"]["ids"][0];
  ASSERT_TRUE(reach_state(id, "completed"));
  const auto row = call("download.get", json::Value{{"id", id}})["result"];
  EXPECT_EQ(row["kind"], "media");
  const fs::path file = dl_ / row["filename"].get<std::string>();
  EXPECT_EQ(stream_types(file), "audio video ");
  EXPECT_GE(server_.hits("/var_0/seg0.ts"), 1u);
  EXPECT_GE(server_.hits("/var_1/seg0.ts"), 1u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dl_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{file.filename().string()});
}

TEST_F(MediaE2E, APlaylistChoiceAddsTheChosenEntriesInPlaylistOrder) {
  std::string page = "<html><head><title>Five clips</title></head><body>";
  for (int i = 1; i <= 5; ++i) {
    make({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=5", "-c:v", "libx264", "-preset", "ultrafast",
          "v" + std::to_string(i) + ".mp4"});
    page += "<video src=\"/v" + std::to_string(i) + ".mp4\"></video>";
  }
  std::ofstream(media_.path() / "list.html") << page << "</body></html>";
  serve_folder(media_.path());
  const auto added = call("media.add", json::Value{{"url", server_.url("/list.html")}, {"dir", dl_.string()},
                                                   {"playlist_items", "4-9,2"}, {"start", false}});
  ASSERT_TRUE(added.contains("result")) << added.dump();
  const auto& ids = added["result"]["ids"];
  ASSERT_EQ(ids.size(), 3u);
  std::vector<std::string> names;
  for (const auto& id : ids) {
    const auto row = call("download.get", json::Value{{"id", id}})["result"];
    EXPECT_EQ(row["dir"], (dl_ / "Five clips").string());
    names.push_back(row["filename"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Five clips (2).mp4", "Five clips (4).mp4", "Five clips (5).mp4"}));

  const auto none = call("media.add", json::Value{{"url", server_.url("/list.html")}, {"playlist_items", ""}});
  EXPECT_EQ(none["error"]["message"], "nothing to download") << none.dump();
}

}  // namespace
}  // namespace orvane::test
