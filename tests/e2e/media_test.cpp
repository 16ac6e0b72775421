// Video pages through the real engine with the system's yt-dlp and ffmpeg, against pages and
// streams served on 127.0.0.1: what a page offers, a page whose best format is separate video and
// audio becoming one file (with segmented subtitles and a thumbnail, and across an engine killed
// between the parts), the entries a playlist choice adds, a clip, and a live recording stopped.

#include <signal.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "core/media/state.hpp"
#include "core/media/webvtt.hpp"
#include "platform/process.hpp"
#include "tests/e2e/folder_server.hpp"
#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/private_media.hpp"
#include "tests/support/process_group.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// The codec types of a file's streams, sorted and joined with spaces.
std::string stream_types(const fs::path& file) {
  TempDir dir;
  const auto out = dir.path() / "out";
  run({"sh", "-c", "ffprobe -v error -show_entries stream=codec_type -of csv=p=0 \"$0\" | sort | tr '\\n' ' ' > \"$1\"",
       file.string(), out.string()});
  return read_file(out);
}

// "codec,type,attached_pic" per stream of a file, sorted.
std::set<std::string> stream_set(const fs::path& file) {
  const auto csv = output_of("ffprobe", {"-v", "error", "-show_entries",
                                         "stream=codec_name,codec_type:stream_disposition=attached_pic", "-of", "csv=p=0",
                                         file.string()});
  std::set<std::string> lines;
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

double duration_of(const fs::path& file) {
  return std::stod(output_of("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}));
}

// The cues with text of a file's first subtitle stream, read back through ffmpeg.
std::vector<core::WebVttCue> subtitle_cues(const fs::path& file) {
  TempDir dir;
  const auto out = dir.path() / "subs.vtt";
  run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-map", "0:s:0", "-f", "webvtt", out.string()});
  const auto doc = core::parse_webvtt(read_file(out));
  if (!doc) throw std::runtime_error("ffmpeg wrote no WebVTT");
  std::vector<core::WebVttCue> cues;
  for (const auto& cue : doc->cues) {
    if (!cue.text.empty()) cues.push_back({cue.start_ms, cue.end_ms, "", cue.text});
  }
  return cues;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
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

  // Every file under `dir`, served at "/<relative path>"; answers `hold` picks hang until released.
  void serve_folder(const fs::path& dir, std::function<bool(const std::string&)> hold = {}) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const auto path = "/" + fs::relative(e.path(), dir).generic_string();
      server_.script(path, [body = read_file(e.path()), hold, path](const HttpServer::Request& r) {
        auto reply = HttpServer::file_reply(r, body);
        reply.hang = hold && hold(path);
        return reply;
      });
    }
  }

  // An HLS master whose best format is a video variant with a separate audio rendition; with
  // `subtitles`, also an English WebVTT rendition of two segments whose cue times restart in each,
  // each with its own timestamp map (the video's clock starts at 1.4 s, 126000 ticks).
  void make_separate_streams(bool subtitles = false) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=4", "-f", "lavfi", "-i",
                                     "sine=duration=4"};
    if (subtitles) {
      std::ofstream(media_.path() / "in.vtt") << "WEBVTT\n\n00:00.500 --> 00:01.500\na\n\n00:02.500 --> 00:03.500\nb\n";
      args.insert(args.end(), {"-i", "in.vtt", "-map", "2:s", "-c:s", "webvtt"});
    }
    args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "20", "-c:a", "aac",
                             "-b:a", "32k", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_playlist_type", "vod",
                             "-var_stream_map",
                             subtitles ? "v:0,s:0,agroup:aud,sgroup:subs,language:en a:0,agroup:aud,default:yes"
                                       : "v:0,agroup:aud a:0,agroup:aud,default:yes",
                             "-master_pl_name", "master.m3u8", "-hls_segment_filename", "var_%v/seg%d.ts", "var_%v/index.m3u8"});
    make(args);
    if (!subtitles) return;
    fs::remove(media_.path() / "in.vtt");
    std::ofstream(media_.path() / "var_0/index0.vtt")
        << "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n\n00:00.500 --> 00:01.500\nfirst cue\n";
    std::ofstream(media_.path() / "var_0/index1.vtt")
        << "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:306000,LOCAL:00:00:00.000\n\n00:00.500 --> 00:01.500\nsecond cue\n";
  }

  std::string add_media(json::Value params) {
    const auto added = call("media.add", params);
    EXPECT_TRUE(added.contains("result")) << added.dump();
    if (!added.contains("result") || added["result"]["ids"].size() != 1) return "";
    return added["result"]["ids"][0];
  }

  fs::path finished_file(const std::string& id) {
    const auto row = call("download.get", json::Value{{"id", id}})["result"];
    return fs::path(row["dir"].get<std::string>()) / row["filename"].get<std::string>();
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

  // The download's row once it has finished or failed.
  json::Value ended(const std::string& id) {
    std::vector<json::Value> seen;
    const auto over = [](const json::Value& d) { return d["state"] == "completed" || d["state"] == "failed"; };
    auto now = call("download.get", json::Value{{"id", id}}, &seen)["result"];
    if (over(now)) return now;
    json::Value last;
    EXPECT_TRUE(seen_or_await(seen, [&](const json::Value& e) {
      if (e["type"] != "download.updated" || e["download"]["id"] != id || !over(e["download"])) return false;
      last = e["download"];
      return true;
    })) << "the download never ended";
    return last;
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
  make_separate_streams();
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

// A playlist's folder and the names come from the page (its title) or from a caller that passes
// them on: each stays one component inside the download folder, whatever separators it holds.
TEST_F(MediaE2E, APlaylistFolderAndNamesFromThePageStayOneComponentEach) {
  std::string page = "<html><head><title>../../up</title></head><body>";
  for (int i = 1; i <= 2; ++i) {
    make({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=5", "-c:v", "libx264", "-preset", "ultrafast",
          "w" + std::to_string(i) + ".mp4"});
    page += "<video src=\"/w" + std::to_string(i) + ".mp4\"></video>";
  }
  std::ofstream(media_.path() / "hostile.html") << page << "</body></html>";
  serve_folder(media_.path());
  struct Case {
    const char* label;
    std::optional<std::string> subfolder;
    std::string name_template;
  };
  const std::vector<Case> cases = {
      {"the page's own title", std::nullopt, "{title}/../{index}"},
      {"a folder passed on", std::string("../../etc"), "..\\{index}/.."},
      {"a folder of dots", std::string(".."), "{index}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json::Value params{{"url", server_.url("/hostile.html")}, {"dir", dl_.string()}, {"name_template", c.name_template},
                       {"start", false}};
    if (c.subfolder) params["subfolder"] = *c.subfolder;
    const auto added = call("media.add", params);
    ASSERT_TRUE(added.contains("result")) << added.dump();
    ASSERT_EQ(added["result"]["ids"].size(), 2u);
    for (const auto& id : added["result"]["ids"]) {
      const auto row = call("download.get", json::Value{{"id", id}})["result"];
      const fs::path dir = row["dir"].get<std::string>();
      const std::string name = row["filename"];
      EXPECT_EQ(dir.parent_path(), dl_) << dir;
      EXPECT_EQ(dir.lexically_normal().parent_path(), dl_) << dir;
      EXPECT_NE(dir.filename(), "..");
      EXPECT_EQ(name.find('/'), std::string::npos) << name;
      EXPECT_EQ((dir / name).lexically_normal().parent_path(), dir.lexically_normal()) << name;
    }
  }
}

// The page names the HLS master and a thumbnail; the subtitle comes as an HLS rendition of WebVTT
// segments, which must reach ffmpeg as one WebVTT file on the video's time line.
TEST_F(MediaE2E, SegmentedSubtitlesAndAThumbnailJoinTheStreamsInOneMp4) {
  make_separate_streams(true);
  make({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", "thumb.jpg"});
  std::ofstream(media_.path() / "page.html")
      << "<html><head><title>Show page</title><script type=\"application/ld+json\">{\"@context\":\"https://schema.org\","
         "\"@type\":\"VideoObject\",\"name\":\"Show\",\"contentUrl\":\"" << server_.url("/master.m3u8")
      << "\",\"thumbnailUrl\":\"" << server_.url("/thumb.jpg") << "\"}</script></head><body></body></html>";
  serve_folder(media_.path());
  const auto id = add_media(json::Value{{"url", server_.url("/page.html")}, {"dir", dl_.string()},
                                        {"subs", json::Value::array({"en"})}, {"embed_thumbnail", true}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(reach_state(id, "completed"));
  const auto file = finished_file(id);
  EXPECT_EQ(file.extension(), ".mp4");
  EXPECT_EQ(stream_set(file), (std::set<std::string>{"h264,video,0", "aac,audio,0", "mov_text,subtitle,0", "mjpeg,video,1"}));
  EXPECT_EQ(subtitle_cues(file), (std::vector<core::WebVttCue>{{500, 1500, "", "first cue"}, {2500, 3500, "", "second cue"}}));
  EXPECT_EQ(server_.hits("/var_0/index1.vtt"), 1u);
  EXPECT_EQ(names_in(dl_), std::vector<std::string>{file.filename().string()});
}

// SIGKILL while the audio part is under way (its segments are held): the finished video part and
// the state file survive, and the next engine fetches only the audio before the join. The result
// is the file an uninterrupted download of the page gives.
TEST_F(MediaE2E, AKilledEngineDoesNotFetchTheFinishedPartAgain) {
  make_separate_streams();
  std::atomic<bool> holding{true};
  serve_folder(media_.path(), [&](const std::string& path) { return holding && path.starts_with("/var_1/seg"); });
  const auto video_hits = [&] { return server_.hits("/var_0/seg0.ts") + server_.hits("/var_0/seg1.ts"); };
  const auto dir = dl_ / "killed";
  const auto id = add_media(json::Value{{"url", server_.url("/master.m3u8")}, {"dir", dir.string()}});
  ASSERT_FALSE(id.empty());
  // Parts run one after the other, and the state file lists a part before the next one begins.
  ASSERT_TRUE(eventually([&] { return server_.hits("/var_1/seg0.ts") > 0; }, "the audio part begins"));
  const auto video_fetched = video_hits();
  ASSERT_GE(video_fetched, 2u);
  stop_engine(SIGKILL);
  if (HasFatalFailure()) return;
  std::vector<core::MediaState> states;
  for (const auto& name : names_in(dir)) {
    if (name.ends_with(".orvanemedia")) states.push_back(core::read_media_state(dir / name));
  }
  ASSERT_EQ(states.size(), 1u);
  ASSERT_EQ(states[0].parts.size(), 1u);

  holding = false;
  server_.release_stalls();
  start_engine_again();
  if (HasFatalFailure()) return;
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  ASSERT_TRUE(reach_state(id, "completed"));
  EXPECT_EQ(video_hits(), video_fetched) << "the finished video part was fetched again";
  const auto file = finished_file(id);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{file.filename().string()});

  const auto whole = add_media(json::Value{{"url", server_.url("/master.m3u8")}, {"dir", (dl_ / "whole").string()}});
  ASSERT_TRUE(reach_state(whole, "completed"));
  const auto reference = finished_file(whole);
  EXPECT_EQ(stream_set(file), stream_set(reference));
  EXPECT_EQ(read_file(file), read_file(reference)) << "the resumed download made another file";
}

// The page's video is served as an HLS playlist naming the user's private video ("file://"), or
// as a concat script naming another download of the folder: the join fails and no file of the
// folder holds the private video. A real video of the same kind of page still joins.
TEST_F(MediaE2E, AVideoThatNamesLocalFilesFailsTheJoinAndCopiesNothing) {
  TempDir home;
  make_private_videos(home.path());
  fs::create_directories(dl_);
  make_private_videos(dl_);
  std::ofstream(media_.path() / "hls.mp4") << playlist_naming(home.path() / "private.ts");
  std::ofstream(media_.path() / "concat.mp4") << concat_naming("private.mp4");
  make({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48:r=5", "-c:v", "libx264", "-preset", "ultrafast", "real.mp4"});
  struct Case {
    std::string video;
    std::string state;
  };
  const std::vector<Case> cases = {{"hls.mp4", "failed"}, {"concat.mp4", "failed"}, {"real.mp4", "completed"}};
  for (const auto& c : cases) {
    std::ofstream(media_.path() / (c.video + ".html"))
        << "<html><head><title>" << c.video << "</title></head><body><video src=\"/" << c.video << "\"></video></body></html>";
  }
  serve_folder(media_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    // Another container than the part's makes ffmpeg join even a single part.
    const auto id = add_media(json::Value{{"url", server_.url("/" + c.video + ".html")}, {"dir", dl_.string()}, {"container", "mkv"}});
    ASSERT_FALSE(id.empty());
    const auto row = ended(id);
    EXPECT_EQ(row["state"], c.state) << row.dump();
    EXPECT_GE(server_.hits("/" + c.video), 1u);
    EXPECT_EQ(files_with_private_marker(dl_), std::vector<std::string>{});
  }
}

TEST_F(MediaE2E, AClipFromOneToThreeSecondsLastsTwo) {
  make({"-f", "lavfi", "-i", "testsrc=d=5:s=160x120:r=10", "-f", "lavfi", "-i", "sine=d=5", "-c:v", "libx264", "-preset",
        "ultrafast", "-g", "5", "-c:a", "aac", "-shortest", "clip.mp4"});
  std::ofstream(media_.path() / "page.html")
      << "<html><head><title>Clip page</title></head><body><video src=\"/clip.mp4\"></video></body></html>";
  serve_folder(media_.path());
  const auto id = add_media(json::Value{{"url", server_.url("/page.html")}, {"dir", dl_.string()}, {"clip_start", 1.0},
                                        {"clip_end", 3.0}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(reach_state(id, "completed"));
  const auto file = finished_file(id);
  EXPECT_NEAR(duration_of(file), 2.0, 0.35);
  EXPECT_EQ(stream_set(file), (std::set<std::string>{"h264,video,0", "aac,audio,0"}));
  EXPECT_EQ(names_in(dl_), std::vector<std::string>{file.filename().string()});
}

// The extractor reports the page live (the generic extractor cannot tell) and records with
// ffmpeg as its child, as it does for live pages; a stop must end both and keep what was recorded.
TEST_F(MediaE2E, AStoppedLiveRecordingLeavesNoProcessOfItsGroupAndGivesAnMp4) {
  const auto folder = media_.path() / "live";
  const auto packager = start_live_packager(folder);
  constexpr auto kLiveLimit = std::chrono::seconds(90);
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "seg2.ts"); }, "the packager writes segments", kLiveLimit));
  FolderServer files(folder);
  files.serve(live_packager_names());

  TempDir tools;
  const auto group_file = tools.path() / "group";
  const auto extractor = tools.path() / "yt-dlp";
  std::ofstream(extractor) << "#!/usr/bin/python3\n"
                              "import json, os, subprocess, sys\n"
                              "args = sys.argv[1:]\n"
                              "if '-J' in args:\n"
                              "    run = subprocess.run(['/usr/bin/yt-dlp', *args], stdout=subprocess.PIPE)\n"
                              "    if run.returncode: sys.exit(run.returncode)\n"
                              "    report = json.loads(run.stdout)\n"
                              "    report['is_live'] = True\n"
                              "    print(json.dumps(report))\n"
                              "    sys.exit(0)\n"
                              "if '-o' in args:\n"
                              "    with open('" << group_file.string() << ".tmp', 'w') as f: f.write(str(os.getpgrp()))\n"
                              "    os.rename('" << group_file.string() << ".tmp', '" << group_file.string() << "')\n"
                              "os.execv('/usr/bin/yt-dlp', ['/usr/bin/yt-dlp', '--downloader', 'ffmpeg', *args])\n";
  fs::permissions(extractor, fs::perms::owner_all);
  ASSERT_TRUE(call("settings.set", json::Value{{"values", {{"media.ytdlp_path", extractor.string()}}}}).contains("result"));

  const auto id = add_media(json::Value{{"url", files.url("index.m3u8")}, {"dir", dl_.string()}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] {
    if (!fs::exists(group_file) || !fs::exists(dl_)) return false;
    for (const auto& e : fs::directory_iterator(dl_)) {
      std::error_code ec;
      if (e.path().filename().string().find(".live.") != std::string::npos && fs::file_size(e.path(), ec) > 0 && !ec) return true;
    }
    return false;
  }, "the recording grows", kLiveLimit));
  const int group = std::stoi(read_file(group_file));
  ASSERT_FALSE(group_members(group).empty());

  ASSERT_EQ(call("download.pause", json::Value{{"ids", json::Value::array({id})}})["result"]["ok"], true);
  ASSERT_TRUE(reach_state(id, "completed"));
  // SIGKILL to the group is sent before the recorder's end is awaited; the others die a moment later.
  EXPECT_TRUE(eventually([&] { return group_members(group).empty(); }, "the recorder's group is empty"));
  const auto file = finished_file(id);
  EXPECT_EQ(file.extension(), ".mp4");
  EXPECT_EQ(stream_set(file), std::set<std::string>{"h264,video,0"});
  EXPECT_EQ(names_in(dl_), std::vector<std::string>{file.filename().string()});
}

}  // namespace
}  // namespace orvane::test
