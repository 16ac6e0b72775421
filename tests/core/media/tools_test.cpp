// The real yt-dlp and ffmpeg of the system: probes of pages served on 127.0.0.1, and the join
// arguments run through ffmpeg and checked with ffprobe. Small shell scripts stand in for the
// extractor only where the real one cannot be made to fail that way.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "core/media/convert.hpp"
#include "core/media/format.hpp"
#include "core/media/postprocess.hpp"
#include "core/media/ytdlp.hpp"
#include "core/process/run.hpp"
#include "tests/core/media/files.hpp"
#include "tests/core/media/tools.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/private_media.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::read_file;
using test::write_script;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const fs::path kYtdlp = "/usr/bin/yt-dlp";

using test::ffmpeg;
using test::ffprobe;
using test::make;
using test::run_tool;

// Short media, each file made the first time a test asks for it: a clip with both streams, its
// video and audio alone, an Opus track, a WebM video, subtitles and two covers.
class MediaFiles {
 public:
  const fs::path& operator[](const std::string& name) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = made_.try_emplace(name, dir_.path() / name);
    if (fresh) make_file(name, it->second);
    return it->second;
  }

 private:
  void make_file(const std::string& name, const fs::path& out) {
    const auto from_clip = [&](Args args) {
      Args full = {"-i", (*this)["clip.mp4"].string()};
      full.insert(full.end(), args.begin(), args.end());
      full.push_back(out.string());
      ffmpeg(full);
    };
    if (name == "clip.mp4") {
      ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=160x120:r=10", "-f", "lavfi", "-i", "sine=d=1", "-c:v", "libx264",
              "-c:a", "aac", "-shortest", out.string()});
    } else if (name == "video.mp4") {
      from_clip({"-map", "0:v", "-c", "copy"});
    } else if (name == "audio.m4a") {
      from_clip({"-map", "0:a", "-c", "copy"});
    } else if (name == "clip.ts") {
      from_clip({"-c", "copy", "-f", "mpegts"});
    } else if (name == "audio.mp3") {
      from_clip({"-map", "0:a", "-c:a", "libmp3lame"});
    } else if (name == "audio.webm") {
      from_clip({"-map", "0:a", "-c:a", "libopus"});
    } else if (name == "video.webm") {
      ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=160x120:r=10", "-c:v", "libvpx", "-b:v", "100k", out.string()});
    } else if (name == "cover.jpg" || name == "cover.png") {
      ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", out.string()});
    } else if (name.ends_with(".vtt")) {
      std::ofstream(out) << "WEBVTT\n\n00:00:00.000 --> 00:00:00.900\nline " << name << "\n";
    } else {
      ADD_FAILURE() << "no recipe for " << name;
    }
  }

  test::TempDir dir_{"orvane-media-"};
  std::recursive_mutex mutex_;
  std::map<std::string, fs::path> made_;
};

MediaFiles& media() {
  static MediaFiles files;
  return files;
}

// ---- probes ----

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.script("/page.html", [](const test::HttpServer::Request&) {
      return test::HttpServer::Response{
          .headers = {{"Content-Type", "text/html"}},
          .body = "<html><head><title>Local page</title></head><body>"
                  "<video controls><source src=\"/clip.mp4\" type=\"video/mp4\"></video></body></html>"};
    });
    server_.serve("/clip.mp4", read_file(media()["clip.mp4"]), "video/mp4");
  }

  proto::Result<proto::MediaInfo> probe(const fs::path& extractor, const std::string& page, MediaHeaders headers = {}) {
    asio::io_context io;
    return test::run_coro(io, probe_media_page(data_.path(), extractor, page, std::move(headers), {}));
  }

  fs::path cookie_folder() const { return runtime_.path() / "orvane" / "cookies"; }

  test::TempDir data_;
  test::TempDir scripts_;
  test::TempDir runtime_;
  test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  test::ScopedEnv no_proxy_{"no_proxy", "*"};
  test::HttpServer server_;
};

TEST_F(ProbeTest, RealExtractorFindsTheVideoOfALocalPageAndLeavesNoCookieFile) {
  const auto info = probe(kYtdlp, server_.url("/page.html"), {{"cookie", "session=abc"}, {"user-agent", "Probe/1"}});
  ASSERT_TRUE(info) << info.error().display();
  ASSERT_GE(info->formats.size(), 1u);
  EXPECT_EQ(info->formats[0].protocol, "http");
  EXPECT_EQ(info->webpage_url, server_.url("/page.html"));
  EXPECT_FALSE(info->drm);
  EXPECT_FALSE(info->playlist);
  ASSERT_GE(server_.hits("/page.html"), 1u);
  EXPECT_EQ(server_.requests("/page.html").front().header("User-Agent"), "Probe/1");
  // The cookie file was written for the run and is gone after it.
  ASSERT_TRUE(fs::is_directory(cookie_folder()));
  EXPECT_TRUE(fs::is_empty(cookie_folder()));
}

TEST_F(ProbeTest, RealExtractorOnADirectMediaAddressAndAnHlsPlaylist) {
  test::TempDir hls;
  ffmpeg({"-i", media()["clip.mp4"].string(), "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
          (hls.path() / "index.m3u8").string()});
  for (const auto& entry : fs::directory_iterator(hls.path())) {
    const auto name = entry.path().filename().string();
    server_.serve("/hls/" + name, read_file(entry.path()),
                  name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t");
  }
  struct Case {
    std::string page;
    std::string protocol_prefix;
  };
  for (const auto& c : {Case{server_.url("/clip.mp4"), "http"}, Case{server_.url("/hls/index.m3u8"), "m3u8"}}) {
    SCOPED_TRACE(c.page);
    const auto info = probe(kYtdlp, c.page);
    ASSERT_TRUE(info) << info.error().display();
    ASSERT_GE(info->formats.size(), 1u);
    EXPECT_TRUE(info->formats[0].protocol.starts_with(c.protocol_prefix)) << info->formats[0].protocol;
  }
}

TEST_F(ProbeTest, RealExtractorRefusesAPageWithoutVideo) {
  server_.serve("/plain.html", "<html><body>nothing here</body></html>", "text/html");
  const auto info = probe(kYtdlp, server_.url("/plain.html"));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code(), "unsupported_site");
  EXPECT_EQ(info.error().display(), "video: unsupported_site");
}

// A title holding template syntax names the live output as written once its "%" are doubled.
TEST_F(ProbeTest, DoubledPercentKeepsATitleLiteralInTheExtractorsTemplate) {
  const std::string stem = "%(id)s 100% %(title)s";
  const auto out = data_.path() / "out";
  const auto tmpl = extractor_template_literal((out / stem).string()) + ".live.%(ext)s";
  const auto run = run_tool(kYtdlp, {"--no-warnings", "--ignore-config", "--no-cache-dir", "--simulate", "--print",
                                     "filename", "-o", tmpl, "--", server_.url("/clip.mp4")});
  ASSERT_TRUE(run.success()) << run.err;
  EXPECT_EQ(run.out, (out / stem).string() + ".live.mp4\n");
}

// Warnings of the media module, collected from the first use on.
struct MediaWarning {
  std::string message;
  std::string reason;
  std::string detail;
};
std::vector<MediaWarning> take_media_warnings() {
  static std::mutex mu;
  static std::vector<MediaWarning> records;
  static const bool installed = [] {
    log::add_sink([](const log::Record& r) {
      if (r.target != "orvane_core::media" || r.level != log::Level::Warn) return;
      MediaWarning w{std::string(r.message), {}, {}};
      for (const auto& f : r.fields) {
        if (f.key == "reason") w.reason = f.value;
        if (f.key == "detail") w.detail = f.value;
      }
      std::lock_guard lock(mu);
      records.push_back(std::move(w));
    });
    return true;
  }();
  (void)installed;
  std::lock_guard lock(mu);
  return std::exchange(records, {});
}

TEST_F(ProbeTest, ExtractorFailures) {
  struct Case {
    const char* name;
    std::string body;
    const char* code;
    std::optional<std::string> logged_detail;  // none: no warning
  };
  const std::vector<Case> cases = {
      {"drm", "echo 'WARNING: x' >&2; echo 'ERROR: [x] 1: This video is DRM protected at https://a/b' >&2; exit 1",
       "drm_protected", "ERROR: [x] 1: This video is DRM protected at <url>"},
      {"bot", "echo \"ERROR: Sign in to confirm you're not a bot\" >&2; exit 1", "bot_check",
       "ERROR: Sign in to confirm you're not a bot"},
      {"cookies", "echo 'ERROR: use --cookies to pass your login' >&2; exit 1", "login_required",
       "ERROR: use --cookies to pass your login"},
      {"quiet", "exit 2", "extract_failed", ""},
      {"garbage", "echo 'not json'", "extract_failed", std::nullopt},
      {"two values", "echo '{\"title\":\"a\"} {\"title\":\"b\"}'", "extract_failed", std::nullopt},
      {"cut short", "printf '{\"title\":\"a\"'", "extract_failed", std::nullopt},
      {"empty", "true", "extract_failed", std::nullopt},
  };
  take_media_warnings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto script = write_script(scripts_.path(), "x", c.body);
    const auto info = probe(script, "https://example.com/v", {{"cookie", "a=b"}});
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().code(), c.code);
    EXPECT_TRUE(fs::is_empty(cookie_folder()));
    const auto warnings = take_media_warnings();
    if (!c.logged_detail) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "yt-dlp failed");
    EXPECT_EQ(warnings[0].reason, c.code);
    EXPECT_EQ(warnings[0].detail, *c.logged_detail);
  }
  const auto missing = probe(scripts_.path() / "missing", "https://example.com/v");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "helper_missing");
  const auto invalid = probe(kYtdlp, "no address");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "invalid URL");
}

// The command line the extractor gets, as a script records it, and a report with white space round it.
TEST_F(ProbeTest, CommandLineAndReport) {
  const auto argv = scripts_.path() / "argv";
  const auto script = write_script(
      scripts_.path(), "x",
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argv.string() + "'\n"
      "printf ' \\n{\"title\":\"T\",\"formats\":[{\"format_id\":\"f\",\"url\":\"https://a/\"}]}\\r\\n\\t'");
  const auto info = probe(script, "https://example.com/v?x=1", {{"referer", "https://r/"}});
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->title, "T");
  ASSERT_EQ(info->formats.size(), 1u);
  EXPECT_EQ(read_file(argv),
            "--no-warnings\n--no-progress\n--ignore-config\n--no-cache-dir\n--referer\nhttps://r/\n"
            "--flat-playlist\n-J\n--\nhttps://example.com/v?x=1\n");
}

// ---- the join through ffmpeg ----

// "codec_type:codec_name" of every stream, "+pic" for an attached picture, "@lang" for a language.
std::vector<std::string> stream_summary(const json::Value& probe) {
  std::vector<std::string> out;
  for (const auto& s : probe.value("streams", json::Value::array())) {
    std::string line = s.value("codec_type", "") + ":" + s.value("codec_name", "");
    if (s.contains("disposition") && s["disposition"].value("attached_pic", 0) == 1) line += "+pic";
    if (s.contains("tags") && s["tags"].contains("language")) line += "@" + s["tags"]["language"].get<std::string>();
    if (s.contains("tags") && s["tags"].contains("mimetype")) {
      line += "=" + s["tags"]["mimetype"].get<std::string>() + "/" + s["tags"].value("filename", "");
    }
    out.push_back(line);
  }
  return out;
}

TEST(PostprocessThroughFfmpeg, StreamsAndContainers) {
  auto& m = media();
  test::TempDir out;
  const auto audio = [](const char* format, std::optional<std::string> source) {
    return audio_codec_args(format, std::move(source)).second;
  };
  struct Case {
    const char* name;
    PostprocessInput in;
    const char* format_name;
    std::vector<std::string> streams;
  };
  std::vector<Case> cases = {
      {"mp4 from two parts with subtitles and cover",
       {.inputs = {m["video.mp4"], m["audio.m4a"]}, .extension = "mp4",
        .subtitles = {{m["en.vtt"], "en"}, {m["de.vtt"], "de"}}, .cover = m["cover.jpg"], .title = "Title",
        .artist = "Artist"},
       "mov,mp4,m4a,3gp,3g2,mj2",
       // The mp4 muxer keeps only three-letter language codes; the extractor's "en" is dropped there.
       {"video:h264@und", "audio:aac@und", "subtitle:mov_text", "subtitle:mov_text", "video:mjpeg+pic"}},
      {"mkv with a png cover as attachment",
       {.inputs = {m["clip.mp4"]}, .extension = "mkv", .subtitles = {{m["en.vtt"], "en"}}, .cover = m["cover.png"]},
       "matroska,webm",
       // The demuxer shows an image attachment as an attached picture; its MIME type and name stay.
       {"video:h264", "audio:aac", "subtitle:subrip@en", "video:png+pic=image/png/cover.png"}},
      {"webm keeps no cover",
       {.inputs = {m["video.webm"], m["audio.webm"]}, .extension = "webm", .subtitles = {{m["de.vtt"], "de"}},
        .cover = m["cover.jpg"]},
       "matroska,webm",
       {"video:vp8", "audio:opus", "subtitle:webvtt@de"}},
      {"m4a copy with cover",
       {.inputs = {m["audio.m4a"]}, .extension = "m4a", .audio_args = audio("m4a", "mp4a.40.2"),
        .cover = m["cover.jpg"]},
       "mov,mp4,m4a,3gp,3g2,mj2",
       {"audio:aac@und", "video:mjpeg+pic"}},
      {"mp3 from a clip with video, cover",
       {.inputs = {m["clip.mp4"]}, .extension = "mp3", .audio_args = audio("mp3", "mp4a.40.2"),
        .cover = m["cover.png"]},
       "mp3",
       {"audio:mp3", "video:mjpeg+pic"}},
      {"flac with cover",
       {.inputs = {m["audio.webm"]}, .extension = "flac", .audio_args = audio("flac", "opus"),
        .cover = m["cover.jpg"]},
       "flac",
       {"audio:flac", "video:mjpeg+pic"}},
  };
  // Opus takes its cover through the FFMETADATA picture block.
  const auto meta = out.path() / "cover.ffmeta";
  std::ofstream(meta, std::ios::binary) << cover_metadata_text(read_file(m["cover.jpg"]));
  cases.push_back({"opus copy with the picture block",
                   {.inputs = {m["audio.webm"]}, .extension = "opus", .audio_args = audio("opus", "opus"),
                    .cover = m["cover.jpg"], .metadata_file = meta},
                   "ogg",
                   {"audio:opus", "video:mjpeg+pic"}});
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A temporary name without the extension: the muxer is named.
    c.in.output = out.path() / ("out" + std::to_string(n++) + ".part");
    const auto run = run_tool("ffmpeg", postprocess_args(c.in));
    ASSERT_TRUE(run.success()) << run.err;
    const auto probe = ffprobe(c.in.output);
    EXPECT_EQ(probe["format"].value("format_name", ""), c.format_name);
    EXPECT_EQ(stream_summary(probe), c.streams);
    if (c.in.title) {
      EXPECT_EQ(probe["format"]["tags"].value("title", ""), *c.in.title);
      EXPECT_EQ(probe["format"]["tags"].value("artist", ""), *c.in.artist);
    }
  }
}

// ---- downloaded bytes that are not media ----

// A part, subtitle or thumbnail is whatever the site sent. Read by the join, the cover's JPEG or a
// conversion, one that is an HLS playlist or a concat script naming a private video fails or
// leaves the video out; real media of every kind a part comes in still joins.
TEST(DownloadedInputsThroughFfmpeg, APlaylistOrConcatScriptOpensNoLocalFile) {
  auto& m = media();
  test::TempDir dir;
  test::make_private_videos(dir.path());
  const auto bait = [&](const char* name, const std::string& body) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << body;
    return path;
  };
  const auto playlist = bait("Clip.mp4.f137.mp4", test::playlist_naming(dir.path() / "private.ts"));
  const auto script = bait("Clip.mp4.f138.mp4", test::concat_naming("private.mp4"));

  // Without the pins the same bytes do copy the private video: the bait is real.
  const auto unpinned = dir.path() / "unpinned.mkv";
  ASSERT_TRUE(run_tool("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", playlist.string(), "-c", "copy",
                                  unpinned.string()}).success());
  ASSERT_TRUE(test::holds_private_marker(unpinned));
  fs::remove(unpinned);

  struct Case {
    std::string name;
    Args args;
    bool succeeds;
  };
  const auto out = [&](const std::string& name) { return dir.path() / name; };
  const auto join = [&](std::vector<fs::path> parts, std::vector<SubtitleTrack> subs = {},
                        std::optional<fs::path> cover = {}) {
    return postprocess_args({.inputs = std::move(parts), .extension = cover ? "mp4" : "mkv",
                             .subtitles = std::move(subs), .output = out("joined.part"), .cover = cover});
  };
  const ConversionPass copy{"c.mp4", {"-c", "copy"}};
  const std::vector<Case> cases = {
      {"mp4 video and m4a audio", join({m["video.mp4"], m["audio.m4a"]}), true},
      {"webm video and audio", join({m["video.webm"], m["audio.webm"]}), true},
      {"a transport stream (an HLS track)", join({m["clip.ts"]}), true},
      {"mp3 audio", join({m["audio.mp3"]}), true},
      {"a video part that is an HLS playlist", join({playlist, m["audio.m4a"]}), false},
      {"a video part that is a concat script", join({script, m["audio.m4a"]}), false},
      {"an audio part that is an HLS playlist", join({m["video.mp4"], playlist}), false},
      {"a thumbnail that is an HLS playlist", join({m["video.mp4"]}, {}, playlist), false},
      {"the thumbnail made a JPEG", cover_jpeg_args(m["cover.png"], out("cover.jpg")), true},
      {"a thumbnail that is a concat script made a JPEG", cover_jpeg_args(script, out("cover.jpg")), false},
      {"the conversion of a real clip", pass_args(m["clip.mp4"], copy, out("c.mp4")), true},
      {"the conversion of an HLS playlist", pass_args(playlist, copy, out("c.mp4")), false},
      {"the conversion of a concat script", pass_args(script, copy, out("c.mp4")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_tool("ffmpeg", c.args);
    EXPECT_EQ(run.success(), c.succeeds) << run.err;
    EXPECT_EQ(test::files_with_private_marker(dir.path()), std::vector<std::string>{});
    for (const auto* name : {"joined.part", "cover.jpg", "c.mp4"}) fs::remove(out(name));
  }
  // A subtitle is read as the format it is named: a playlist there gives no cue and opens nothing.
  const auto subtitle = postprocess_args({.inputs = {m["video.mp4"]}, .extension = "mkv",
                                          .subtitles = {{playlist, "en"}, {script, "de", {"-f", "srt"}}},
                                          .output = out("joined.part")});
  (void)run_tool("ffmpeg", subtitle);
  EXPECT_EQ(test::files_with_private_marker(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane::core
