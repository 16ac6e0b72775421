// Media conversion and media reports through the real engine: finished HTTP downloads of WebM
// files made by ffmpeg and served by nginx, converted with the system's ffmpeg (or a script in front
// of it where ffmpeg has to block or fail), checked with ffprobe; the events of "media.report".

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/private_media.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> streams_of(const fs::path& file) {
  const auto csv = output_of("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of",
                                         "csv=p=0:nk=1", file.string()});
  std::vector<std::string> streams;
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);) {
    const auto comma = line.find(',');
    if (comma != std::string::npos) streams.push_back(line.substr(comma + 1) + ":" + line.substr(0, comma));
  }
  return streams;
}

// Whether event `e` is about download `id` (its `id`, or the download it carries).
bool about(const json::Value& e, const std::string& id) {
  if (e.contains("id")) return e["id"] == id;
  return e.contains("download") && e["download"].contains("id") && e["download"]["id"] == id;
}

// ffmpeg re-encodes under the sanitizers on a busy machine: a conversion may take its time.
constexpr auto kConversionDeadline = std::chrono::seconds(180);

class MediaConvert : public EngineRpc {
 protected:
  void SetUp() override {
    fs::create_directories(dl_);
    EngineRpc::SetUp();
    ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  }

  // A one-second WebM: VP8 and Vorbis, which MP4 cannot hold as they are.
  std::string webm(const std::string& name) {
    const auto path = box_.root() / name;
    output_of("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=1:s=96x64:r=10", "-f",
                         "lavfi", "-i", "sine=d=1", "-c:v", "libvpx", "-c:a", "libvorbis", "-shortest", path.string()});
    return read_file(path);
  }

  // Serves `bytes` as `name` and downloads it; gives the finished download's id.
  std::string finished(const std::string& name, const std::string& bytes) {
    nginx_.put(name, bytes);
    std::vector<json::Value> seen;
    const auto added = call("download.add", json::Value{{"url", nginx_.url("/" + name)}, {"dir", dl_.string()}}, &seen);
    const std::string id = added["result"]["id"];
    EXPECT_TRUE(seen_or_await(seen, [&](const json::Value& e) {
      return e["type"] == "download.updated" && e["download"]["id"] == id && e["download"]["state"] == "completed";
    }));
    return id;
  }

  struct Conversion {
    json::Value reply;
    std::vector<json::Value> events;  // of this download, progress included, up to "media.converted"
    json::Value converted;            // null when the call was refused
  };
  // Sends "media.convert" and, when it is accepted, reads on until its "media.converted".
  Conversion convert(const std::string& id, const std::string& to, bool wait = true) {
    Conversion c;
    EXPECT_TRUE(client_->send(json::Value{{"id", ++id_}, {"jsonrpc", "2.0"}, {"method", "media.convert"},
                                          {"params", {{"id", id}, {"to", to}}}}));
    const auto deadline = Clock::now() + kConversionDeadline;
    while (Clock::now() < deadline) {
      auto m = client_->read_message();
      if (!m) {
        ADD_FAILURE() << m.error();
        return c;
      }
      if (!m->contains("method")) {
        c.reply = *m;
        if (!wait || !c.reply.contains("result") || !c.converted.is_null()) return c;
        continue;
      }
      const auto& e = (*m)["params"];
      if (!about(e, id)) continue;
      c.events.push_back(e);
      if (e["type"] == "media.converted") {
        c.converted = e;
        if (!c.reply.is_null()) return c;
      }
    }
    ADD_FAILURE() << "the conversion never ended";
    return c;
  }

  std::vector<json::Value> of_type(const Conversion& c, std::string_view type) {
    std::vector<json::Value> out;
    for (const auto& e : c.events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }

  // ffmpeg behind a script of `body` (run before the real one; "$pass" is set for a conversion
  // pass, empty for the probe).
  void ffmpeg_script(const std::string& body) {
    const auto path = box_.root() / "ffmpeg-front";
    std::ofstream(path) << "#!/bin/sh\npass=\nfor a; do [ \"$a\" = pipe:1 ] && pass=1; done\n" << body
                        << "\nexec ffmpeg \"$@\"\n";
    fs::permissions(path, fs::perms::owner_all);
    const auto set = call("settings.set", json::Value{{"values", {{"media.ffmpeg_path", path.string()}}}});
    ASSERT_TRUE(set.contains("result")) << set.dump();
  }

  // The first "media.found" among the events a call collected, else the next one.
  json::Value found(std::vector<json::Value>& seen) {
    const auto is_found = [](const json::Value& e) { return e["type"] == "media.found"; };
    if (!seen_or_await(seen, is_found)) return nullptr;
    return *std::find_if(seen.begin(), seen.end(), is_found);
  }

  json::Value row(const std::string& id) { return call("download.get", json::Value{{"id", id}})["result"]; }

  fs::path dl_ = box_.root() / "dl";
  Nginx nginx_;
};

TEST_F(MediaConvert, AFinishedWebmBecomesAnMp4BesideIt) {
  const auto bytes = webm("clip.webm");
  const auto id = finished("clip.webm", bytes);
  const auto c = convert(id, "mp4");
  EXPECT_EQ(c.reply["result"], json::Value({{"ok", true}})) << c.reply.dump();

  // The job shows while it runs: "merging" before any progress.
  const auto merging = std::find_if(c.events.begin(), c.events.end(), [](const json::Value& e) {
    return e["type"] == "download.updated" && e["download"]["state"] == "merging";
  });
  const auto first_progress = std::find_if(c.events.begin(), c.events.end(),
                                           [](const json::Value& e) { return e["type"] == "download.progress"; });
  ASSERT_NE(merging, c.events.end());
  EXPECT_LT(merging, first_progress);
  const auto progress = of_type(c, "download.progress");
  ASSERT_FALSE(progress.empty());
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p["size"], bytes.size()) << p.dump();
    EXPECT_LE(p["downloaded"].get<std::uint64_t>(), bytes.size());
    EXPECT_GE(p["downloaded"].get<std::uint64_t>(), last) << "one pass reports forward only";
    last = p["downloaded"];
    EXPECT_EQ(p["speed"], 0);
    EXPECT_EQ(p["connections"], 0);
    EXPECT_TRUE(p["eta"].is_null());
  }
  EXPECT_EQ(c.converted, json::Value({{"type", "media.converted"}, {"id", id}, {"ok", true}, {"error", nullptr}}));
  const auto updated = of_type(c, "download.updated");
  EXPECT_EQ(updated.back()["download"]["filename"], "clip.mp4") << "announced before the end";

  const auto mp4 = dl_ / "clip.mp4";
  EXPECT_EQ(streams_of(mp4), (std::vector<std::string>{"video:h264", "audio:aac"}));
  const auto d = row(id);
  EXPECT_EQ(d["filename"], "clip.mp4");
  EXPECT_EQ(d["state"], "completed");
  EXPECT_EQ(d["size"], fs::file_size(mp4));
  EXPECT_EQ(d["downloaded"], fs::file_size(mp4));
  EXPECT_EQ(read_file(dl_ / "clip.webm"), bytes) << "the source stays";

  // Compressing the converted file names its output after it.
  const auto again = convert(id, "compress");
  EXPECT_EQ(again.converted["ok"], true) << again.converted.dump();
  EXPECT_EQ(row(id)["filename"], "clip (compressed).mp4");
  EXPECT_EQ(streams_of(dl_ / "clip (compressed).mp4"), (std::vector<std::string>{"video:h264", "audio:aac"}));
}


// A finished download whose bytes are an HLS playlist naming the user's private video, or a
// concat script naming another file of its folder: the conversion fails and writes nothing that
// holds the private video.
TEST_F(MediaConvert, AFileThatNamesLocalVideosConvertsToNothing) {
  TempDir home;
  make_private_videos(home.path());
  fs::create_directories(dl_);
  make_private_videos(dl_);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hls.mp4", playlist_naming(home.path() / "private.ts")},
      {"concat.mp4", concat_naming("private.mp4")},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    const auto id = finished(name, body);
    for (const auto* to : {"mp4", "compress"}) {
      const auto c = convert(id, to);
      EXPECT_EQ(c.reply["result"], json::Value({{"ok", true}})) << c.reply.dump();
      EXPECT_EQ(c.converted["ok"], false) << c.converted.dump();
      EXPECT_EQ(c.converted["error"], "mux_failed") << c.converted.dump();
      EXPECT_EQ(row(id)["filename"], name);
      EXPECT_EQ(files_with_private_marker(dl_), std::vector<std::string>{});
    }
  }
}

TEST_F(MediaConvert, OneConversionPerDownloadAtATime) {
  // The passes wait at a gate the test opens, so the first job surely runs when the second call
  // comes. The test holds the gate's write end from the start, so a pass never waits to open it.
  const auto gate = box_.root() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const int gate_fd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(gate_fd, 0);
  ffmpeg_script("[ -n \"$pass\" ] && [ -p '" + gate.string() + "' ] && read x < '" + gate.string() + "'");
  const auto bytes = webm("one.webm");
  const auto id = finished("one.webm", bytes);
  const auto other = finished("other.webm", bytes);

  const auto first = convert(id, "mp4", false);
  EXPECT_EQ(first.reply["result"]["ok"], true) << first.reply.dump();
  const auto second = convert(id, "compress", false);
  EXPECT_EQ(second.reply["error"]["message"], "this video is already being converted") << second.reply.dump();
  EXPECT_EQ(second.reply["error"]["code"], -32000);
  EXPECT_EQ(second.reply["error"]["reason"], "invalid") << second.reply.dump();
  // Another download is not held up by it.
  const auto beside = convert(other, "compress", false);
  EXPECT_EQ(beside.reply["result"]["ok"], true) << beside.reply.dump();

  // One line for each pass waiting (sh reads a line byte by byte, so each takes its own).
  fs::remove(gate);
  ASSERT_EQ(::write(gate_fd, "go\ngo\n", 6), 6);
  std::set<std::string> done;
  const auto deadline = Clock::now() + kConversionDeadline;
  while (done.size() < 2 && Clock::now() < deadline) {
    auto m = client_->read_message();
    ASSERT_TRUE(m) << m.error();
    if (!m->contains("method") || (*m)["params"]["type"] != "media.converted") continue;
    EXPECT_EQ((*m)["params"]["ok"], true) << m->dump();
    done.insert((*m)["params"]["id"].get<std::string>());
  }
  EXPECT_EQ(done, (std::set<std::string>{id, other}));
  ::close(gate_fd);
  const auto third = convert(id, "compress");
  EXPECT_EQ(third.reply["result"]["ok"], true) << "accepted again once the job ended: " << third.reply.dump();
  EXPECT_EQ(third.converted["ok"], true);
  EXPECT_EQ(row(id)["filename"], "one (compressed).mp4");
}

TEST_F(MediaConvert, RequestsThatStartNothing) {
  const auto id = finished("a.webm", webm("a.webm"));
  const auto paused = call("download.add", json::Value{{"url", nginx_.url("/later.webm")}, {"dir", dl_.string()},
                                                       {"start", false}});
  const std::string paused_id = paused["result"]["id"];
  const std::vector<std::tuple<json::Value, int, std::string>> cases = {
      {{{"id", id}, {"to", "MP4"}}, -32000, "unknown conversion: MP4"},
      {{{"id", id}, {"to", "webm"}}, -32000, "unknown conversion: webm"},
      {{{"id", "no-such-id"}, {"to", "mp4"}}, -32000, "not found: no-such-id"},
      {{{"id", paused_id}, {"to", "mp4"}}, -32000, "only a finished download can be converted"},
      {{{"id", id}}, -32602, "missing field `to`"},
      {json::Value::array({id}), -32602, "invalid length 1, expected struct ConvertParams with 2 elements"},
  };
  for (const auto& [params, code, message] : cases) {
    std::vector<json::Value> seen;
    const auto reply = call("media.convert", params, &seen);
    EXPECT_EQ(reply["error"]["code"], code) << params.dump();
    EXPECT_EQ(reply["error"]["message"], message) << params.dump();
    // Nothing started: no job shown, none ended.
    for (const auto& e : seen) {
      const bool job = e["type"] == "media.converted" ||
                       (e["type"] == "download.updated" && e["download"]["state"] == "merging");
      EXPECT_FALSE(job) << params.dump() << " sent " << e.dump();
    }
  }
  EXPECT_EQ(row(id)["filename"], "a.webm");
  // The array form reads too.
  std::vector<json::Value> seen;
  EXPECT_EQ(call("media.convert", json::Value::array({id, "mp4"}), &seen)["result"]["ok"], true);
  EXPECT_TRUE(seen_or_await(seen, [&](const json::Value& e) { return e["type"] == "media.converted" && about(e, id); }));
  EXPECT_EQ(seen.back()["ok"], true) << seen.back().dump();
}

TEST_F(MediaConvert, FailedConversionsLeaveTheDownloadAsItWas) {
  const auto bytes = webm("f.webm");
  struct Case {
    std::string name;
    std::string script;  // empty: the real ffmpeg alone
    bool delete_source;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"gone.webm", "", true, "not_found"},
      {"both-fail.webm", "[ -n \"$pass\" ] && exit 1", false, "mux_failed"},
  };
  for (const auto& c : cases) {
    const auto id = finished(c.name, bytes);
    if (c.delete_source) fs::remove(dl_ / c.name);
    if (!c.script.empty()) ffmpeg_script(c.script);
    const auto before = row(id);
    const auto conversion = convert(id, "mp4");
    EXPECT_EQ(conversion.reply["result"]["ok"], true) << c.name;
    EXPECT_EQ(conversion.converted,
              json::Value({{"type", "media.converted"}, {"id", id}, {"ok", false}, {"error", c.error}}))
        << c.name;
    const auto updated = of_type(conversion, "download.updated");
    EXPECT_TRUE(std::any_of(updated.begin(), updated.end(), [](const json::Value& e) {
      return e["download"]["state"] == "merging";
    })) << c.name;
    ASSERT_FALSE(updated.empty()) << c.name;
    EXPECT_EQ(updated.back()["download"]["state"], "completed") << c.name << ": shown finished again";
    EXPECT_EQ(row(id), before) << c.name;
    EXPECT_FALSE(fs::exists(dl_ / (fs::path(c.name).stem().string() + ".mp4"))) << c.name;
  }
  const auto log = call("log.query", json::Value{{"search", "conversion failed"}})["result"];
  ASSERT_FALSE(log.empty());
}

TEST_F(MediaConvert, NoDurationMeansNoProgressAndACopyThatFailsIsReencoded) {
  // The probe says nothing of the streams or the length: the first pass copies (VP8 does not fit
  // MP4), the second re-encodes.
  ffmpeg_script("[ -z \"$pass\" ] && { echo '  Duration: N/A, start: 0.000000, bitrate: N/A' >&2; exit 1; }");
  const auto id = finished("n.webm", webm("n.webm"));
  const auto c = convert(id, "mp4");
  EXPECT_EQ(c.converted["ok"], true) << c.converted.dump();
  EXPECT_TRUE(of_type(c, "download.progress").empty());
  EXPECT_EQ(streams_of(dl_ / "n.mp4"), (std::vector<std::string>{"video:h264", "audio:aac"}));
}

TEST_F(MediaConvert, ReportsBecomeMediaFoundEvents) {
  const std::vector<std::tuple<json::Value, json::Value>> cases = {
      {{{"url", "https://v.test/a.m3u8"}, {"kind", "hls"}, {"title", "A"}, {"page_url", "about:blank"}},
       {{"type", "media.found"}, {"url", "https://v.test/a.m3u8"}, {"kind", "hls"}, {"title", "A"}, {"page_url", "about:blank"}}},
      {{{"url", "http://v.test/b.mp4"}, {"kind", "http"}},
       {{"type", "media.found"}, {"url", "http://v.test/b.mp4"}, {"kind", "http"}, {"title", nullptr}, {"page_url", nullptr}}},
      {json::Value::array({"https://v.test/c.mpd", "dash", nullptr, "https://v.test/"}),
       {{"type", "media.found"}, {"url", "https://v.test/c.mpd"}, {"kind", "dash"}, {"title", nullptr}, {"page_url", "https://v.test/"}}},
  };
  for (const auto& [params, event] : cases) {
    std::vector<json::Value> seen;
    const auto reply = call("media.report", params, &seen);
    EXPECT_EQ(reply["result"], json::Value({{"ok", true}})) << params.dump();
    EXPECT_EQ(found(seen), event) << params.dump();
  }

  const std::vector<std::tuple<json::Value, int, std::string>> refused = {
      {{{"url", "ftp://v.test/a.mp4"}, {"kind", "http"}}, -32000, "invalid URL"},
      {{{"url", "not a url"}, {"kind", "http"}}, -32000, "invalid URL"},
      {{{"url", "https://v.test/a"}, {"kind", "video"}}, -32602, ""},
      {{{"url", "https://v.test/a"}}, -32602, "missing field `kind`"},
  };
  for (const auto& [params, code, message] : refused) {
    const auto reply = call("media.report", params);
    EXPECT_EQ(reply["error"]["code"], code) << params.dump();
    if (!message.empty()) { EXPECT_EQ(reply["error"]["message"], message) << params.dump(); }
  }
  // None of them sent an event: the next "media.found" is the next good report's.
  std::vector<json::Value> seen;
  call("media.report", json::Value{{"url", "https://v.test/last"}, {"kind", "media"}}, &seen);
  EXPECT_EQ(found(seen)["url"], "https://v.test/last");
}

}  // namespace
}  // namespace orvane::test
