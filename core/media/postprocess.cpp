#include "core/media/postprocess.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/unicode.hpp"
#include "platform/files.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

struct ImageType {
  std::string_view mime;
  std::string_view extension;
};

ImageType image_type(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG")) return {"image/png", "png"};
  if (bytes.size() >= 13 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return {"image/webp", "webp"};
  return {"image/jpeg", "jpg"};
}

// The first bytes are all the type needs; an unreadable file reads as empty (a JPEG).
std::string file_head(const fs::path& path) {
  return platform::read_file(path, 16).value_or("");
}

std::string codec_key(std::string_view codec) { return base::ascii_lower(codec.substr(0, codec.find('.'))); }

bool listed(std::span<const std::string_view> names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

constexpr std::array<std::string_view, 7> kMp4Video{"avc1", "avc3", "h264", "hvc1", "hev1", "hevc", "av01"};
constexpr std::array<std::string_view, 5> kMp4Audio{"aac", "mp3", "mp4a", "ac-3", "ec-3"};
constexpr std::array<std::string_view, 4> kWebmVideo{"vp8", "vp9", "vp09", "av01"};
constexpr std::array<std::string_view, 2> kWebmAudio{"opus", "vorbis"};

bool cover_is_input(const PostprocessInput& in) {
  static constexpr std::array<std::string_view, 4> kTakes{"mp4", "m4a", "mp3", "flac"};
  return in.cover && listed(kTakes, in.extension);
}

std::string_view subtitle_codec(std::string_view extension) {
  if (extension == "mp4") return "mov_text";
  if (extension == "webm") return "webvtt";
  return "srt";
}

std::string_view muxer(const std::string& extension) {
  if (extension == "mkv") return "matroska";
  if (extension == "m4a") return "ipod";
  return extension;
}

class ArgList {
 public:
  void add(std::string_view a) { args_.emplace_back(a); }
  void add(std::string_view a, std::string_view b) {
    add(a);
    add(b);
  }
  void add_path(std::string_view flag, const fs::path& path) { add(flag, std::string_view(path.native())); }
  void input(const fs::path& path, LocalFormat format) { add_local_input(args_, path, format); }
  std::vector<std::string> take() { return std::move(args_); }

 private:
  std::vector<std::string> args_;
};

void map_audio_only(ArgList& a, const PostprocessInput& in, std::size_t cover_input) {
  a.add("-map", "0:a:0");
  if (cover_is_input(in)) {
    a.add("-map", fmt::format("{}:v:0", cover_input));
    a.add("-c:v", "mjpeg");
    a.add("-disposition:v:0", "attached_pic");
  }
  for (const auto& arg : *in.audio_args) a.add(arg);
}

void map_video(ArgList& a, const PostprocessInput& in, std::size_t cover_input) {
  for (std::size_t i = 0; i < in.inputs.size(); ++i) {
    a.add("-map", fmt::format("{}:v?", i));
    a.add("-map", fmt::format("{}:a?", i));
  }
  for (std::size_t j = 0; j < in.subtitles.size(); ++j) a.add("-map", fmt::format("{}:s:0", in.inputs.size() + j));
  a.add("-c", "copy");
  if (!in.subtitles.empty()) {
    a.add("-c:s", subtitle_codec(in.extension));
    for (std::size_t j = 0; j < in.subtitles.size(); ++j) {
      a.add(fmt::format("-metadata:s:s:{}", j), fmt::format("language={}", in.subtitles[j].lang));
    }
  }
  if (cover_is_input(in)) {
    a.add("-map", fmt::format("{}:v:0", cover_input));
    a.add("-c:v:1", "mjpeg");
    a.add("-disposition:v:1", "attached_pic");
  }
}

void attach_mkv_cover(ArgList& a, const fs::path& cover) {
  const auto type = image_type(file_head(cover));
  a.add_path("-attach", cover);
  a.add("-metadata:s:t:0", fmt::format("mimetype={}", type.mime));
  a.add("-metadata:s:t:0", fmt::format("filename=cover.{}", type.extension));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::vector<std::string> postprocess_args(const PostprocessInput& in) {
  ArgList a;
  for (auto flag : {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"}) a.add(flag);
  for (const auto& path : in.inputs) a.input(path, kStreamFormats);
  for (const auto& track : in.subtitles) a.input(track.path, track.format);
  const std::size_t n = in.inputs.size() + in.subtitles.size();
  if (cover_is_input(in)) a.input(*in.cover, kPictureFormats);
  if (in.metadata_file) {
    a.input(*in.metadata_file, kMetadataFormat);
    a.add("-map_metadata", fmt::format("{}", cover_is_input(in) ? n + 1 : n));
  }
  if (in.audio_args) {
    map_audio_only(a, in, n);
  } else {
    map_video(a, in, n);
  }
  if (in.title) a.add("-metadata", fmt::format("title={}", *in.title));
  if (in.artist) a.add("-metadata", fmt::format("artist={}", *in.artist));
  if (in.extension == "mp4") a.add("-movflags", "+faststart");
  if (in.extension == "mkv" && in.cover) attach_mkv_cover(a, *in.cover);
  a.add("-f", muxer(in.extension));
  a.add(in.output.native());
  return a.take();
}

std::vector<std::string> cover_jpeg_args(const fs::path& cover, const fs::path& jpeg) {
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-y"};
  add_local_input(args, cover, kPictureFormats);
  args.insert(args.end(), {"-frames:v", "1", "-c:v", "mjpeg", "-f", "image2", local_file(jpeg)});
  return args;
}

bool codec_fits(std::string_view extension, std::string_view codec, bool video) {
  const auto key = codec_key(codec);
  if (extension == "mp4") return video ? listed(kMp4Video, key) : listed(kMp4Audio, key);
  if (extension == "webm") return video ? listed(kWebmVideo, key) : listed(kWebmAudio, key);
  return true;
}

std::string container_extension(std::string_view container, const std::optional<std::string>& vcodec,
                                 const std::optional<std::string>& acodec) {
  const std::string extension = container == "mkv" || container == "webm" ? std::string(container) : "mp4";
  if (vcodec && !codec_fits(extension, *vcodec, true)) return "mkv";
  if (acodec && !codec_fits(extension, *acodec, false)) return "mkv";
  return extension;
}

std::pair<std::string, std::vector<std::string>> audio_codec_args(std::string_view format,
                                                                  const std::optional<std::string>& source_codec) {
  const auto source = codec_key(source_codec.value_or(""));
  if (format == "opus") {
    if (source == "opus") return {"opus", {"-c:a", "copy"}};
    return {"opus", {"-c:a", "libopus", "-b:a", "160k"}};
  }
  if (format == "flac") return {"flac", {"-c:a", "flac"}};
  if (format == "mp3") return {"mp3", {"-c:a", "libmp3lame", "-q:a", "2"}};
  if (source == "mp4a") return {"m4a", {"-c:a", "copy"}};
  return {"m4a", {"-c:a", "aac", "-b:a", "192k"}};
}

std::string cover_metadata_text(std::string_view image) {
  constexpr std::uint32_t kFrontCover = 3;
  const auto mime = image_type(image).mime;
  std::string block;
  put_u32(block, kFrontCover);
  put_u32(block, static_cast<std::uint32_t>(mime.size()));
  block += mime;
  for (int i = 0; i < 5; ++i) put_u32(block, 0);  // description length, width, height, depth, colours
  put_u32(block, static_cast<std::uint32_t>(image.size()));
  block += image;
  std::string escaped;
  for (const char c : base::base64_encode(block)) {
    if (c == '=') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return fmt::format(";FFMETADATA1\nMETADATA_BLOCK_PICTURE={}\n", escaped);
}

}  // namespace orvane::core
