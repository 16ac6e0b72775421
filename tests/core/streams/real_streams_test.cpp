// Plans of streams that ffmpeg makes here from test sources, served by a local server: segment
// counts, byte ranges and keys as the files on disk say, the fetched and decrypted bytes as
// ffprobe and openssl read them.

#include <cmath>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "core/streams/dash.hpp"
#include "core/streams/hls.hpp"
#include "core/streams/segment.hpp"
#include "core/streams/variant.hpp"
#include "platform/process.hpp"
#include "tests/core/streams/files.hpp"
#include "tests/core/streams/plan_print.hpp"
#include "tests/core/streams/stream_job.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using core::streams::StreamTrack;

// Not passed to ffmpeg: the sources in make_stream state their duration of 6 themselves, and both
// must change together.
constexpr double kSeconds = 6.0;  // every stream lasts this long, in segments of 2 s
const core::streams::AesKey kStreamKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                    0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
// 32 lower-case hex digits for 16 bytes. The spelling matters, because the test compares it as
// text with the output of hex_of.
const std::string kExplicitIv = "000102030405060708090a0b0c0d0e0f";

// ffmpeg with the test sources and small, fast encodings, keyframes every 2 s.
void make_stream(const fs::path& dir, std::vector<std::string> output) {
  fs::create_directories(dir);
  // At 10 frames a second, a fixed group of 20 frames puts keyframes at 0, 2 and 4 s, and with
  // scene cuts switched off no others appear. Segments can only be cut cleanly at keyframes, so
  // this is what gives three equal ones.
  std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=6",
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=6",
      "-map", "0:v", "-map", "1:a",
      "-c:v", "libx264", "-preset", "ultrafast", "-g", "20", "-keyint_min", "20", "-sc_threshold", "0",
      "-c:a", "aac", "-b:a", "32k"};
  argv.insert(argv.end(), output.begin(), output.end());
  // The output arguments use relative names, so ffmpeg has to run inside the stream's folder. The
  // working directory belongs to the whole process and is put back afterwards.
  const auto cwd = fs::current_path();
  fs::current_path(dir);
  run(argv);
  fs::current_path(cwd);
}

std::vector<std::string> hls(std::vector<std::string> extra, std::string playlist) {
  std::vector<std::string> args = {"-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_playlist_type", "vod"};
  // ffmpeg applies options to the output name that follows them, so the extras must come before
  // the playlist.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(std::move(playlist));
  return args;
}

std::vector<std::string> dash(std::vector<std::string> extra) {
  std::vector<std::string> args = {"-f", "dash", "-seg_duration", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("m.mpd");
  return args;
}

// ffprobe writes the bare number, without section or key, to a file next to the media, and that
// file is parsed. The added ".duration" ending keeps these files out of counts by extension.
double probe_duration(const fs::path& file) {
  const auto out = file.string() + ".duration";
  run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", "-o", out,
       file.string()});
  return std::stod(read_file(out));
}

// The key every encrypted stream uses, beside their folders.
void write_key(const fs::path& stream_dir) {
  // The key lies one level above the stream's folder, so "../key.bin" in any of the playlists
  // resolves to the same address, /key.bin.
  write_file(stream_dir.parent_path() / "key.bin",
             std::string_view(reinterpret_cast<const char*>(kStreamKey.data()), kStreamKey.size()));
}

// As a packager that leaves the IV out: ffmpeg's clear segments, each encrypted with its sequence
// number as the IV, under one key tag without IV. The clear originals stay beside them.
void package_with_sequence_ivs(const fs::path& dir) {
  // Numbering from 5 gives clear5.ts to clear7.ts, which the loop below relies on. It also makes
  // the sequence number differ from the segment's index, so a reader that mixed up the two would
  // be noticed.
  make_stream(dir, hls({"-start_number", "5"}, "clear.m3u8"));
  const auto key_hex = base::hex_lower(std::string_view(reinterpret_cast<const char*>(kStreamKey.data()), 16));
  std::string playlist = read_file(dir / "clear.m3u8");
  for (int n = 5; n <= 7; ++n) {
    const auto clear = dir / ("clear" + std::to_string(n) + ".ts");
    // The sequence number as a 128-bit big-endian value: 5 becomes 31 zeros and a 5.
    const auto iv = fmt::format("{:032x}", n);
    run({"openssl", "enc", "-aes-128-cbc", "-K", key_hex, "-iv", iv, "-in", clear.string(), "-out",
         (dir / ("enc" + std::to_string(n) + ".ts")).string()});
    // Replaces only the five letters of "clear", so clear5.ts becomes enc5.ts and the rest of the
    // line stays.
    playlist.replace(playlist.find("clear" + std::to_string(n) + ".ts"), 5, "enc");
  }
  // A key tag applies to the segments after it, so it goes into the header, ahead of the first
  // one.
  const auto at = playlist.find("#EXT-X-PLAYLIST-TYPE");
  playlist.insert(at, "#EXT-X-KEY:METHOD=AES-128,URI=\"../key.bin\"\n");
  write_file(dir / "index.m3u8", playlist);
}

// The folder is shared by all tests of the process, because making streams is slow, while the
// server, the io context and the job are new for each test.
class RealStreamsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = std::make_unique<TempDir>("orvane-streams-"); }
  static void TearDownTestSuite() { dir_.reset(); }

  // Makes the named streams (each once per process, as ctest runs every test alone) and serves
  // every file made so far.
  void prepare(const std::vector<std::string>& streams) {
    // The name of a recipe is also the name of its folder, and so the first part of the stream's
    // addresses.
    static const std::map<std::string, std::function<void(const fs::path&)>> recipes = {
        {"ts", [](const fs::path& d) { make_stream(d, hls({}, "index.m3u8")); }},
        {"fmp4",
         [](const fs::path& d) {
           make_stream(d, hls({"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4"}, "index.m3u8"));
         }},
        {"single", [](const fs::path& d) { make_stream(d, hls({"-hls_flags", "single_file"}, "index.m3u8")); }},
        {"aes_iv",
         [](const fs::path& d) {
           write_key(d);
           // make_stream would create the folder too, but the keyinfo file has to be in it before
           // ffmpeg starts.
           fs::create_directories(d);
           // ffmpeg reads this file by line: the key address to write into the playlist, the path
           // to load the key from, and an optional IV.
           write_file(d / "keyinfo", "../key.bin\n" + (d.parent_path() / "key.bin").string() + "\n" + kExplicitIv + "\n");
           make_stream(d, hls({"-hls_key_info_file", "keyinfo"}, "index.m3u8"));
         }},
        {"aes_noiv",
         [](const fs::path& d) {
           // Without an IV line ffmpeg writes the first sequence number as the IV of the whole playlist.
           write_key(d);
           fs::create_directories(d);
           write_file(d / "keyinfo", "../key.bin\n" + (d.parent_path() / "key.bin").string() + "\n");
           make_stream(d, hls({"-hls_key_info_file", "keyinfo", "-start_number", "5"}, "index.m3u8"));
         }},
        {"aes_seq",
         [](const fs::path& d) {
           write_key(d);
           package_with_sequence_ivs(d);
         }},
        {"master",
         [](const fs::path& d) {
           // The map makes two outputs, and %v becomes their index: var_0 holds the video and
           // var_1 the audio. The shared group name ties them together in the master playlist.
           make_stream(d, hls({"-var_stream_map", "v:0,agroup:aud a:0,agroup:aud,default:yes", "-master_pl_name",
                               "master.m3u8", "-hls_segment_filename", "var_%v/seg%d.ts"},
                              "var_%v/index.m3u8"));
         }},
        {"dash_timeline", [](const fs::path& d) { make_stream(d, dash({})); }},
        {"dash_numbers", [](const fs::path& d) { make_stream(d, dash({"-use_timeline", "0"})); }},
        {"dash_list", [](const fs::path& d) { make_stream(d, dash({"-use_template", "0"})); }},
        {"dash_single", [](const fs::path& d) { make_stream(d, dash({"-single_file", "1"})); }},
    };
    for (const auto& name : streams) {
      // An existing folder counts as made, so a recipe runs once however many tests ask for it. An
      // unknown name throws from at().
      if (!fs::exists(dir_->path() / name)) recipes.at(name)(dir_->path() / name);
    }
    // Walks the whole folder, not just the streams asked for, since the server of this test starts
    // without any files. It must come after the recipes, or their files would be missing.
    for (const auto& entry : fs::recursive_directory_iterator(dir_->path())) {
      if (entry.is_regular_file()) {
        serve_file(server_, "/" + fs::relative(entry.path(), dir_->path()).string(), read_file(entry.path()));
      }
    }
  }

  std::string url(const std::string& path) const { return server_.url("/" + path); }
  static fs::path file_of(const std::string& segment_url, const std::string& base) {
    // The base has no slash at its end, so one more character is skipped: base + "/ts/index0.ts"
    // becomes ts/index0.ts under the shared folder.
    return dir_->path() / segment_url.substr(base.size() + 1);
  }

  std::string text(const std::string& path) {
    auto got = run_coro(io_, core::streams::fetch_playlist_text(fx_.stream, url(path)));
    // Two things can be missing: the outer value on an error and the inner one on cancellation.
    // Both throw, which fails the test with the path in the message.
    if (!got || !*got) throw std::runtime_error("no playlist " + path);
    return (*got)->text;
  }
  StreamTrack media(const std::string& address, bool audio) {
    auto got = run_coro(io_, core::streams::fetch_playlist_text(fx_.stream, address));
    if (!got || !*got) throw std::runtime_error("no playlist " + address);
    // Resolved against the final address, not the requested one, so relative segment names would
    // still be right after a redirect.
    auto track = core::streams::parse_hls_media_playlist((*got)->text, test_url((*got)->final_url), audio);
    if (!track) throw std::runtime_error(track.error().display());
    return *track;
  }
  std::vector<StreamTrack> mpd(const std::string& path) {
    auto tracks = core::streams::parse_dash_manifest(text(path), test_url(url(path)), std::nullopt);
    if (!tracks) throw std::runtime_error(tracks.error().display());
    return *tracks;
  }

  // The track's bytes as the stream download would write them.
  std::string fetch_all(const StreamTrack& track, const core::streams::KeyCache& keys = {}) {
    // Segments are joined in plan order, with an initialization segment first where there is one.
    // The default empty key cache suits clear streams only; encrypted ones need the result of
    // fetch_keys.
    std::string all;
    for (const auto& segment : track.segments) {
      auto got = run_coro(io_, core::streams::fetch_segment(fx_.stream, segment, keys));
      if (!got || !*got) throw std::runtime_error("segment failed: " + segment.url);
      all += **got;
    }
    return all;
  }
  double duration_of(const std::string& bytes, const std::string& name) {
    // The files of all tests land in the same folder, so the name must be unique. Its ending
    // matches the container.
    const auto path = dir_->path() / ("joined-" + name);
    write_file(path, bytes);
    return probe_duration(path);
  }

  static std::unique_ptr<TempDir> dir_;
  boost::asio::io_context io_;
  // Must stay above fx_, whose initializer asks the server for its address. Members are built in
  // the order they are declared.
  HttpServer server_;
  StreamJobFixture fx_{server_.base_url() + "/"};
};

std::unique_ptr<TempDir> RealStreamsTest::dir_;

// Segment addresses relative to the server, in plan order.
std::vector<std::string> names(const StreamTrack& track, const std::string& base) {
  std::vector<std::string> out;
  // The base comes without its last slash. A caller may add a folder to it, as the DASH test does,
  // to be left with bare file names.
  for (const auto& s : track.segments) out.push_back(s.url.substr(base.size() + 1));
  return out;
}

TEST_F(RealStreamsTest, HlsTransportStreamSegments) {
  prepare({"ts"});
  const auto track = media(url("ts/index.m3u8"), false);
  EXPECT_EQ(track.container, "ts");
  EXPECT_EQ(names(track, server_.base_url()),
            (std::vector<std::string>{"ts/index0.ts", "ts/index1.ts", "ts/index2.ts"}));
  for (const auto& s : track.segments) {
    EXPECT_FALSE(s.range);
    EXPECT_FALSE(s.key);
    // Audio frames do not end exactly on a cut: an AAC frame of 1024 samples at 22050 Hz lasts
    // about 46 ms. The tolerance leaves room for a few of them.
    EXPECT_NEAR(probe_duration(file_of(s.url, server_.base_url())), 2.0, 0.2) << s.url;
  }
  EXPECT_NEAR(duration_of(fetch_all(track), "ts.ts"), kSeconds, 0.2);
}

TEST_F(RealStreamsTest, HlsFragmentedMp4WithAMap) {
  prepare({"fmp4"});
  const auto track = media(url("fmp4/index.m3u8"), false);
  EXPECT_EQ(track.container, "mp4");
  // The map becomes the first entry of the plan, which makes four entries for three media
  // segments. Without it in front, the joined fragments could not be read.
  EXPECT_EQ(names(track, server_.base_url()),
            (std::vector<std::string>{"fmp4/init.mp4", "fmp4/index0.m4s", "fmp4/index1.m4s", "fmp4/index2.m4s"}));
  EXPECT_NEAR(duration_of(fetch_all(track), "fmp4.mp4"), kSeconds, 0.2);
}

TEST_F(RealStreamsTest, HlsSingleFileByteRangesTileTheFile) {
  prepare({"single"});
  const auto track = media(url("single/index.m3u8"), false);
  ASSERT_EQ(track.segments.size(), 3u);
  const auto size = fs::file_size(dir_->path() / "single" / "index.ts");
  // Each range must start where the last one ended, and the final end must equal the file size.
  // Together this rules out gaps, overlaps and a missing tail.
  std::uint64_t next = 0;
  for (const auto& s : track.segments) {
    EXPECT_EQ(s.url, url("single/index.ts"));
    ASSERT_TRUE(s.range);
    EXPECT_EQ(s.range->offset, next);
    next = s.range->offset + s.range->length;
  }
  EXPECT_EQ(next, size);
  const auto bytes = fetch_all(track);
  EXPECT_EQ(bytes, read_file(dir_->path() / "single" / "index.ts"));
  EXPECT_NEAR(duration_of(bytes, "single.ts"), kSeconds, 0.2);
}

// The key cache as the stream download fills it: each key address fetched once.
core::streams::KeyCache fetch_keys(boost::asio::io_context& io, const core::streams::StreamJob& job,
                                   const StreamTrack& track) {
  core::streams::KeyCache keys;
  for (const auto& s : track.segments) {
    // Skips clear segments and addresses already in the cache, so three segments under one key
    // cause one request.
    if (!s.key || keys.contains(s.key->url)) continue;
    auto got = run_coro(io, core::streams::stream_get(job, s.key->url, std::nullopt, false));
    // The size check must come before the copy, because the key array holds exactly 16 bytes and a
    // longer body would be written past its end.
    if (!got || !*got || (*got)->body.size() != 16) throw std::runtime_error("no key");
    core::streams::AesKey key;
    std::copy((*got)->body.begin(), (*got)->body.end(), key.begin());
    keys.emplace(s.key->url, key);
  }
  return keys;
}

std::string hex_of(const core::streams::Iv& bytes) {
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST_F(RealStreamsTest, HlsAes128SegmentsDecryptAsOpensslDoes) {
  prepare({"aes_iv", "aes_noiv", "aes_seq"});
  struct Case {
    std::string folder;
    std::vector<std::string> ivs;
  };
  // Three origins of the IV: written out in the playlist, the first sequence number written once
  // for all segments, and no IV at all, where the reader must count 5, 6, 7 by itself.
  const std::vector<Case> cases = {
      {"aes_iv", {kExplicitIv, kExplicitIv, kExplicitIv}},
      {"aes_noiv",
       {"00000000000000000000000000000005", "00000000000000000000000000000005", "00000000000000000000000000000005"}},
      {"aes_seq",
       {"00000000000000000000000000000005", "00000000000000000000000000000006", "00000000000000000000000000000007"}},
  };
  const std::string key_hex = hex_of(kStreamKey);
  for (const auto& c : cases) {
    const auto track = media(url(c.folder + "/index.m3u8"), false);
    ASSERT_EQ(track.segments.size(), c.ivs.size()) << c.folder;
    const auto keys = fetch_keys(io_, fx_.stream, track);
    // Also protects the next line, which reads the first entry of the cache.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys.begin()->first, url("key.bin"));
    std::string joined;
    for (std::size_t i = 0; i < track.segments.size(); ++i) {
      const auto& s = track.segments[i];
      ASSERT_TRUE(s.key) << s.url;
      EXPECT_EQ(hex_of(s.key->iv), c.ivs[i]) << s.url;
      auto got = run_coro(io_, core::streams::fetch_segment(fx_.stream, s, keys));
      ASSERT_TRUE(got && *got) << s.url;
      const auto cipher = file_of(s.url, server_.base_url());
      const auto plain = cipher.string() + ".openssl";
      // openssl gets the IV from the table, not the one from the plan, so its output is an
      // independent answer to compare with.
      run({"openssl", "enc", "-d", "-aes-128-cbc", "-K", key_hex, "-iv", c.ivs[i], "-in", cipher.string(), "-out", plain});
      // Compared inside EXPECT_TRUE, so that a failure prints the address and not two binary
      // segments.
      EXPECT_TRUE(**got == read_file(plain)) << s.url;
      if (c.folder == "aes_seq") {
        // Only this stream keeps its originals. Index 0 belongs to clear5.ts, hence the 5.
        const auto clear = dir_->path() / "aes_seq" / ("clear" + std::to_string(5 + i) + ".ts");
        EXPECT_TRUE(**got == read_file(clear)) << s.url;
      }
      joined += **got;
    }
    EXPECT_NEAR(duration_of(joined, c.folder + ".ts"), kSeconds, 0.2) << c.folder;
  }
}

TEST_F(RealStreamsTest, HlsMasterWithAnAudioGroup) {
  prepare({"master"});
  const auto master = core::streams::parse_hls_master_playlist(text("master/master.m3u8"), test_url(url("master/master.m3u8")));
  ASSERT_TRUE(master) << outcome(master);
  // The audio playlist must be listed as a rendition of the group and not as a second variant.
  ASSERT_EQ(master->variants.size(), 1u);
  const auto& variant = master->variants[0];
  EXPECT_EQ(variant.url, url("master/var_0/index.m3u8"));
  EXPECT_GT(variant.bandwidth, 0u);
  ASSERT_TRUE(variant.audio_group);
  std::vector<core::streams::VariantCandidate> candidates;
  for (const auto& v : master->variants) candidates.push_back({v.height, v.bandwidth});
  // choose_variant answers with an index into the candidates, which are filled in the order of the
  // variants, so the index fits both lists.
  EXPECT_EQ(core::streams::choose_variant(candidates, 720), 0u);
  const auto audio_url = core::streams::find_audio_rendition(*master, *variant.audio_group);
  // Stops the test on a mismatch, because the address is dereferenced below.
  ASSERT_EQ(audio_url, url("master/var_1/index.m3u8"));
  const auto video = media(variant.url, false);
  const auto audio = media(*audio_url, true);
  const auto files_in = [&](const std::string& folder) {
    std::size_t n = 0;
    // Adds 1 for each .ts file and 0 for the playlist in the same folder. The expected counts come
    // from the disk because audio need not be cut into exactly as many pieces as video.
    for (const auto& e : fs::directory_iterator(dir_->path() / "master" / folder)) n += e.path().extension() == ".ts";
    return n;
  };
  EXPECT_EQ(video.segments.size(), files_in("var_0"));
  EXPECT_EQ(audio.segments.size(), files_in("var_1"));
  EXPECT_GE(audio.segments.size(), 3u);
  EXPECT_TRUE(audio.audio);
  EXPECT_NEAR(duration_of(fetch_all(video), "master-video.ts"), kSeconds, 0.2);
  EXPECT_NEAR(duration_of(fetch_all(audio), "master-audio.ts"), kSeconds, 0.3);
}

TEST_F(RealStreamsTest, DashManifestsOfEveryKind) {
  prepare({"dash_timeline", "dash_numbers", "dash_list", "dash_single"});
  struct Case {
    std::string folder;
    std::vector<std::string> video;
    std::vector<std::string> audio;
  };
  // The timeline, numbered and list manifests describe files with the same names in different
  // ways, so the reader must arrive at one plan by three routes.
  const std::vector<std::string> templated_video = {"init-stream0.m4s", "chunk-stream0-00001.m4s",
                                                    "chunk-stream0-00002.m4s", "chunk-stream0-00003.m4s"};
  const std::vector<std::string> templated_audio = {"init-stream1.m4s", "chunk-stream1-00001.m4s",
                                                    "chunk-stream1-00002.m4s", "chunk-stream1-00003.m4s"};
  // A single file shows up as the same name four times, once for the initialization part and three
  // times for media, and only the ranges tell them apart.
  const std::vector<Case> cases = {
      {"dash_timeline", templated_video, templated_audio},
      {"dash_numbers", templated_video, templated_audio},
      {"dash_list", templated_video, templated_audio},
      {"dash_single", std::vector<std::string>(4, "m-stream0.mp4"), std::vector<std::string>(4, "m-stream1.mp4")},
  };
  for (const auto& c : cases) {
    const auto tracks = mpd(c.folder + "/m.mpd");
    ASSERT_EQ(tracks.size(), 2u) << c.folder;
    // Includes the folder, so the tables can hold plain file names.
    const auto prefix = server_.base_url() + "/" + c.folder;
    EXPECT_FALSE(tracks[0].audio);
    EXPECT_EQ(tracks[0].container, "mp4");
    EXPECT_EQ(names(tracks[0], prefix), c.video) << c.folder;
    EXPECT_TRUE(tracks[1].audio);
    EXPECT_EQ(tracks[1].container, "m4a");
    EXPECT_EQ(names(tracks[1], prefix), c.audio) << c.folder;
    for (const auto& track : tracks) {
      if (c.folder == "dash_single") {
        // Ranges from the first byte to the last, one after another.
        std::uint64_t next = 0;
        for (const auto& s : track.segments) {
          ASSERT_TRUE(s.range) << c.folder;
          EXPECT_EQ(s.range->offset, next) << c.folder;
          next = s.range->offset + s.range->length;
        }
        // With the start at 0 and no gaps, the last end equals the file size only if the ranges
        // cover the whole file.
        EXPECT_EQ(next, fs::file_size(file_of(track.segments[0].url, server_.base_url()))) << c.folder;
      }
      const auto name = c.folder + (track.audio ? "-audio.m4a" : "-video.mp4");
      EXPECT_NEAR(duration_of(fetch_all(track), name), kSeconds, 0.3) << name;
    }
  }
}

}  // namespace
}  // namespace orvane::test
