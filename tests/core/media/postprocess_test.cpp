/*
 * Compares the ffmpeg argument lists built for finishing and converting downloads with expected
 * lists, down to the order of the arguments. Smaller functions decide the pieces: the container,
 * the audio codec, the subtitle demuxer and the text that carries a cover picture.
 * postprocess_args joins paths, codecs and covers into one list, which the tests rebuild with
 * local and joined or read back through ffmpeg_inputs. Order carries meaning throughout: options
 * before an "-i" belong to that input, and stream maps number the inputs from 0 as they appear.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "core/media/convert.hpp"
#include "core/media/postprocess.hpp"
#include "tests/core/media/pinned_inputs.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core {
namespace {

using Args = std::vector<std::string>;

TEST(ContainerExtension, CodecsDecide) {
  struct Case {
    const char* container;
    std::optional<std::string> vcodec;
    std::optional<std::string> acodec;
    const char* want;
  };
  // One codec that does not fit is enough to turn mp4 or webm into mkv, which keeps even unknown
  // codecs. "avi" is not kept as a container and becomes mp4 here, where both codecs fit. Codec
  // case does not matter, and both the short "VP9" and the dotted "vp09" forms are recognised.
  const std::vector<Case> cases = {
      {"webm", "avc1.4d401f", "opus", "mkv"},
      {"mp4", "avc1.640028", "opus", "mkv"},
      {"mp4", std::nullopt, std::nullopt, "mp4"},
      {"avi", "h264", "mp4a.40.2", "mp4"},
      {"mkv", "weird", "stranger", "mkv"},
      {"webm", "VP9", "vorbis", "webm"},
      {"webm", "vp09.00.40.08", "opus", "webm"},
      {"mp4", "avc1.64001F", "mp4a.40.2", "mp4"},
      {"mp4", "", std::nullopt, "mkv"},  // an empty codec fits nothing; an absent one is not checked
      {"mp4", std::nullopt, "", "mkv"},
      {"MP4", "vp9", std::nullopt, "mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.container) + " " + c.vcodec.value_or("-") + " " + c.acodec.value_or("-"));
    EXPECT_EQ(container_extension(c.container, c.vcodec, c.acodec), c.want);
  }
}

TEST(AudioCodecArgs, FormatAndSource) {
  struct Case {
    const char* format;
    std::optional<std::string> source;
    const char* ext;
    Args args;
  };
  // Opus and m4a copy the stream when the source already has the right codec, and an absent source
  // means encoding. An mp3 source is encoded again even for mp3. Format names are case-sensitive:
  // "Opus" falls back to AAC in m4a, as "wav" does, so the returned extension can differ from the
  // requested format.
  const std::vector<Case> cases = {
      {"mp3", "mp3", "mp3", {"-c:a", "libmp3lame", "-q:a", "2"}},
      {"opus", "OPUS", "opus", {"-c:a", "copy"}},
      {"opus", "mp4a.40.2", "opus", {"-c:a", "libopus", "-b:a", "160k"}},
      {"opus", std::nullopt, "opus", {"-c:a", "libopus", "-b:a", "160k"}},
      {"flac", "opus", "flac", {"-c:a", "flac"}},
      {"m4a", "mp4a.40.2", "m4a", {"-c:a", "copy"}},
      {"wav", std::nullopt, "m4a", {"-c:a", "aac", "-b:a", "192k"}},
      {"Opus", "opus", "m4a", {"-c:a", "aac", "-b:a", "192k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.source.value_or("-"));
    const auto [ext, args] = audio_codec_args(c.format, c.source);
    EXPECT_EQ(ext, c.ext);
    EXPECT_EQ(args, c.args);
  }
}

// The options that open one local input, as the builders write them.
Args local(const std::string& path, std::string_view option, std::string_view formats) {
  // The "file:" prefix names the protocol outright, so a colon inside the path cannot be taken for
  // the end of a protocol name.
  return {"-protocol_whitelist", "file", std::string(option), std::string(formats), "-i", "file:" + path};
}

Args joined(std::initializer_list<Args> pieces) {
  Args all;
  // Pieces are appended in the order given, since an option's position decides which input it
  // applies to.
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The demuxer lists are spelled out again here, so a change to the builders' lists fails these
// tests until both agree. Neither list names hls or concat.
const std::string_view kParts = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mpegts,flv,aac,mp3,ogg,wav,flac";
const std::string_view kPictures = "jpeg_pipe,png_pipe,webp_pipe";

TEST(PostprocessArgs, TwoStreamsTwoSubtitlesMp4) {
  // The first subtitle gives no format and is expected to open as webvtt; the second brings its
  // own option and demuxer.
  const PostprocessInput in{.inputs = {"/w/v.mp4", "/w/a.m4a"},
                            .extension = "mp4",
                            .subtitles = {{"/w/en.vtt", "en"}, {"/w/de.srt", "de", {"-f", "srt"}}},
                            .output = "/w/out.tmp",
                            .title = "T=1",
                            .artist = "A"};
  // Media files are inputs 0 and 1, subtitles 2 and 3. Output subtitle streams are counted
  // separately from 0, so the language of input 3 goes to s:s:1. The "?" lets a map match nothing,
  // so a part with only audio or only video does not fail the run. The title keeps its own "="
  // unescaped.
  const Args want = joined(
      {{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"}, local("/w/v.mp4", "-format_whitelist", kParts),
       local("/w/a.m4a", "-format_whitelist", kParts), local("/w/en.vtt", "-f", "webvtt"), local("/w/de.srt", "-f", "srt"),
       {"-map", "0:v?", "-map", "0:a?", "-map", "1:v?", "-map", "1:a?", "-map", "2:s:0", "-map", "3:s:0", "-c", "copy",
        "-c:s", "mov_text", "-metadata:s:s:0", "language=en", "-metadata:s:s:1", "language=de", "-metadata", "title=T=1",
        "-metadata", "artist=A", "-movflags", "+faststart", "-f", "mp4", "/w/out.tmp"}});
  EXPECT_EQ(postprocess_args(in), want);
}

TEST(PostprocessArgs, AudioOnlyWithCoverAndMetadataFile) {
  // Setting audio_args selects the audio-only form, which maps a single audio stream and no video.
  // The unmapped subtitle still takes an input number: without it the cover map would have to
  // become 1:v:0 and the metadata map 2.
  const PostprocessInput in{.inputs = {"/w/a.webm"},
                            .extension = "m4a",
                            .subtitles = {{"/w/en.vtt", "en"}},
                            .output = "/w/out",
                            .audio_args = Args{"-c:a", "copy"},
                            .cover = "/w/cover.jpg",
                            .metadata_file = "/w/meta.txt"};
  // The subtitle is input 1 but not mapped; the cover is input 2, the metadata file 3.
  const Args want = joined({{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"},
                            local("/w/a.webm", "-format_whitelist", kParts), local("/w/en.vtt", "-f", "webvtt"),
                            local("/w/cover.jpg", "-format_whitelist", kPictures), local("/w/meta.txt", "-f", "ffmetadata"),
                            {"-map_metadata", "3", "-map", "0:a:0", "-map", "2:v:0", "-c:v", "mjpeg",
                             "-disposition:v:0", "attached_pic", "-c:a", "copy", "-f", "ipod", "/w/out"}});
  EXPECT_EQ(postprocess_args(in), want);
}

TEST(PostprocessArgs, OpusCoverWithoutMetadataFileEmbedsNothing) {
  // For opus the picture travels inside the metadata file, so a cover without that file is not
  // even opened as an input.
  const PostprocessInput in{.inputs = {"/w/a.webm"},
                            .extension = "opus",
                            .output = "/w/out",
                            .audio_args = Args{"-c:a", "copy"},
                            .cover = "/w/cover.jpg"};
  const Args want = joined({{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"},
                            local("/w/a.webm", "-format_whitelist", kParts),
                            {"-map", "0:a:0", "-c:a", "copy", "-f", "opus", "/w/out"}});
  EXPECT_EQ(postprocess_args(in), want);
}

// Every input of every run that reads downloaded bytes names its file and, before its "-i", the
// file protocol alone and the demuxers of its kind: a part, a subtitle or a thumbnail that is
// really a playlist or a concat script can make ffmpeg open nothing else.
TEST(DownloadedInputs, EachIsPinnedBeforeItsInput) {
  // The braces follow the member order of FfmpegInput: target, protocols, format option, formats.
  const auto part = [](const char* path) { return test::FfmpegInput{std::string("file:") + path, "file", "-format_whitelist", std::string(kParts)}; };
  const auto forced = [](const char* path, const char* format) { return test::FfmpegInput{std::string("file:") + path, "file", "-f", format}; };
  const auto picture = [](const char* path) { return test::FfmpegInput{std::string("file:") + path, "file", "-format_whitelist", std::string(kPictures)}; };
  // Conversion accepts three more demuxers than postprocessing does, so its rows need a longer
  // list.
  const std::string convert = std::string(kParts) + ",avi,asf,mpeg";
  // probe_args is expected to make a relative name absolute against the current directory, so the
  // wanted target is built from it.
  const auto here = std::filesystem::current_path();
  struct Case {
    const char* name;
    Args args;
    std::vector<test::FfmpegInput> inputs;
  };
  // Comparing whole vectors also catches an extra or missing input, such as a cover opened for
  // mkv. The "-f" that names the output muxer does not show up, because ffmpeg_inputs records
  // options only once an "-i" follows them.
  const std::vector<Case> cases = {
      {"video, audio, two subtitles and a cover into mp4",
       postprocess_args({.inputs = {"/w/v", "/w/a"}, .extension = "mp4",
                         .subtitles = {{"/w/en", "en"}, {"/w/fr", "fr", *subtitle_format("ass")}}, .output = "/w/o",
                         .cover = "/w/c"}),
       {part("/w/v"), part("/w/a"), forced("/w/en", "webvtt"), forced("/w/fr", "ass"), picture("/w/c")}},
      {"audio only into mp3 with a cover",
       postprocess_args({.inputs = {"/w/a"}, .extension = "mp3", .output = "/w/o", .audio_args = Args{"-c:a", "copy"},
                         .cover = "/w/c"}),
       {part("/w/a"), picture("/w/c")}},
      {"opus with its picture block",
       postprocess_args({.inputs = {"/w/a"}, .extension = "opus", .output = "/w/o", .audio_args = Args{"-c:a", "copy"},
                         .cover = "/w/c", .metadata_file = "/w/m"}),
       {part("/w/a"), forced("/w/m", "ffmetadata")}},
      {"mkv takes its cover as a plain attachment, never demuxed",
       postprocess_args({.inputs = {"/w/v"}, .extension = "mkv", .output = "/w/o", .cover = "/w/c"}), {part("/w/v")}},
      {"the thumbnail made a JPEG", cover_jpeg_args("/w/c", "/w/j"), {picture("/w/c")}},
      {"a conversion pass", pass_args("/d/v.mp4", {"v (1).mp4", {"-c", "copy"}}, "/d/v (1).mp4"),
       {{"file:/d/v.mp4", "file", "-format_whitelist", convert}}},
      {"the conversion's probe of a relative name", probe_args("dl/-v.webm"),
       {{"file:" + (here / "dl/-v.webm").string(), "file", "-format_whitelist", convert}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::ffmpeg_inputs(c.args), c.inputs);
  }
}

TEST(SubtitleFormat, TheExtensionNamesTheDemuxer) {
  // The extension is matched without regard to case, and "ssa" shares the demuxer of "ass".
  // Playlist and other unlisted extensions give no format instead of a guess.
  const std::vector<std::pair<const char*, std::optional<std::string_view>>> cases = {
      {"vtt", "webvtt"}, {"VTT", "webvtt"}, {"srt", "srt"}, {"ass", "ass"}, {"ssa", "ass"},
      {"ttml", std::nullopt}, {"json3", std::nullopt}, {"m3u8", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [ext, want] : cases) {
    SCOPED_TRACE(ext);
    const auto got = subtitle_format(ext);
    // Stopping here on a mismatch keeps *want below from being read while empty.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) { EXPECT_EQ(got->option, "-f"); }
    if (got) { EXPECT_EQ(got->names, *want); }
  }
}

TEST(PostprocessArgs, CoverFormsPerContainer) {
  test::TempDir dir;
  const auto png = dir.path() / "cover.png";
  std::ofstream(png, std::ios::binary) << "\x89PNG\r\n\x1a\n rest";
  const auto webp = dir.path() / "cover.webp";
  // The explicit length of 16 keeps the zero bytes; from a plain C string the text would end after
  // the first five bytes.
  std::ofstream(webp, std::ios::binary) << std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  struct Case {
    const char* extension;
    std::filesystem::path cover;
    Args tail;  // the arguments after "-c copy"
  };
  const auto p = [](const std::filesystem::path& f) { return f.string(); };
  // Matroska takes the cover as an attachment with its MIME type and file name, and a path that
  // does not exist is labelled JPEG. WebM drops the cover. MP4 maps it from input 1 as a second
  // video stream, hence v:1 here where the audio-only form uses v:0.
  const std::vector<Case> cases = {
      {"mkv", png, {"-attach", p(png), "-metadata:s:t:0", "mimetype=image/png", "-metadata:s:t:0", "filename=cover.png",
                    "-f", "matroska", "/w/out"}},
      {"mkv", webp, {"-attach", p(webp), "-metadata:s:t:0", "mimetype=image/webp", "-metadata:s:t:0",
                     "filename=cover.webp", "-f", "matroska", "/w/out"}},
      {"mkv", dir.path() / "missing", {"-attach", p(dir.path() / "missing"), "-metadata:s:t:0", "mimetype=image/jpeg",
                                       "-metadata:s:t:0", "filename=cover.jpg", "-f", "matroska", "/w/out"}},
      {"webm", png, {"-f", "webm", "/w/out"}},
      {"mp4", png, {"-map", "1:v:0", "-c:v:1", "mjpeg", "-disposition:v:1", "attached_pic", "-movflags", "+faststart",
                    "-f", "mp4", "/w/out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + " " + c.cover.string());
    const auto args = postprocess_args({.inputs = {"/w/v"}, .extension = c.extension, .output = "/w/out", .cover = c.cover});
    // With no audio_args and no subtitles, the first "copy" is the value of "-c", so what follows
    // is the part that varies with the container.
    const auto copy = std::find(args.begin(), args.end(), "copy");
    ASSERT_NE(copy, args.end());
    EXPECT_EQ(Args(copy + 1, args.end()), c.tail);
    // An attached cover is passed as a bare path, so looking for the "file:" form finds it only
    // when it is opened as an input.
    const bool cover_input = std::find(args.begin(), args.end(), "file:" + c.cover.string()) != args.end();
    EXPECT_EQ(cover_input, std::string(c.extension) == "mp4");
    EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), cover_input ? 2 : 1);
  }
}

TEST(PostprocessArgs, WebmSubtitlesAreWebvtt) {
  const auto args = postprocess_args(
      {.inputs = {"/w/v"}, .extension = "webm", .subtitles = {{"/w/s.vtt", "fr"}}, .output = "/w/out"});
  // The position of "-c:s" is searched for, and the ASSERT has to come before c + 1 is read.
  const auto c = std::find(args.begin(), args.end(), "-c:s");
  ASSERT_NE(c, args.end());
  EXPECT_EQ(*(c + 1), "webvtt");
  EXPECT_EQ(Args(args.end() - 3, args.end()), (Args{"-f", "webm", "/w/out"}));
}

// Reads four bytes as a big-endian number: 00 00 01 02 gives 258. The cast to unsigned char
// matters because a byte such as 0xff could otherwise sign-extend and set all the higher bits.
// There is no bounds check, so callers must verify the size first.
std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The FLAC picture block inside the text, the backslashes before "=" checked and taken out.
std::string picture_block(const std::string& text) {
  const std::string head = ";FFMETADATA1\nMETADATA_BLOCK_PICTURE=";
  // EXPECT is used because ASSERT returns without a value and so cannot be used in a function that
  // returns a string.
  EXPECT_TRUE(text.starts_with(head));
  EXPECT_TRUE(text.ends_with("\n"));
  // The extra 1 takes off the final newline, leaving only the escaped base64.
  const auto escaped = text.substr(head.size(), text.size() - head.size() - 1);
  std::string plain;
  // A backslash is dropped only when "=" follows; the next pass then sees that "=" with a
  // backslash before it and keeps it. So "AA\=\=" becomes "AA==", while a bare "=" is reported.
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == '=') continue;
    EXPECT_FALSE(escaped[i] == '=' && (i == 0 || escaped[i - 1] != '\\')) << "bare '=' in " << escaped;
    plain.push_back(escaped[i]);
  }
  // Text that does not decode becomes an empty block, which the caller's size check then rejects.
  return base::base64_decode(plain).value_or("");
}

TEST(CoverMetadataText, FlacPictureBlock) {
  struct Case {
    std::string image;
    std::string mime;
    bool padded;
  };
  // Base64 pads unless the length divides by 3. The first block is 8 + 10 + 20 + 4 + 3 = 45 bytes,
  // so it has none; one more image byte makes 46 and brings padding. The rows thus cover both
  // escaped and unescaped text as well as the three image types.
  const std::vector<Case> cases = {
      {"\xff\xd8\xff", "image/jpeg", false},  // 45 bytes of block: no padding
      {"\xff\xd8\xff\xe0", "image/jpeg", true},
      {"\x89PNG\r\n", "image/png", true},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime + " " + std::to_string(c.image.size()));
    const auto text = cover_metadata_text(c.image);
    EXPECT_EQ(text.find("\\=") != std::string::npos, c.padded);
    const auto block = picture_block(text);
    // Checking the total size first keeps the be32 and substr reads below inside the block.
    ASSERT_EQ(block.size(), 8 + c.mime.size() + 4 * 5 + 4 + c.image.size());
    EXPECT_EQ(be32(block, 0), 3u);  // front cover
    EXPECT_EQ(be32(block, 4), c.mime.size());
    EXPECT_EQ(block.substr(8, c.mime.size()), c.mime);
    // The fields after the MIME text start here, at 18 for "image/jpeg". Five zero numbers follow
    // at 18 to 34, then the image length at 38 and the image itself from 42.
    const auto fixed = 8 + c.mime.size();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(be32(block, fixed + 4 * i), 0u);
    EXPECT_EQ(be32(block, fixed + 16), 0u);
    EXPECT_EQ(be32(block, fixed + 20), c.image.size());
    EXPECT_EQ(block.substr(fixed + 24), c.image);
  }
}

}  // namespace
}  // namespace orvane::core
