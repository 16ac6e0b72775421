#pragma once
// The one ffmpeg run that joins a media download's streams into the finished file (cover,
// subtitles, title and artist included), the finished file's container and the audio arguments of
// an audio-only download. Pure computation, apart from reading the cover file of an mkv.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process/ffmpeg_input.hpp"

namespace orvane::core {

struct SubtitleTrack {
  std::filesystem::path path;
  std::string lang;
  LocalFormat format{"-f", "webvtt"};  // the demuxer its file is read with
};

struct PostprocessInput {
  std::vector<std::filesystem::path> inputs;  // the downloaded streams, in order
  std::string extension;  // "mp4", "mkv", "webm", "m4a", "mp3", "opus" or "flac"
  std::vector<SubtitleTrack> subtitles;  // empty when subtitles are not embedded
  std::filesystem::path output;
  std::optional<std::vector<std::string>> audio_args;  // present exactly for audio-only downloads
  std::optional<std::filesystem::path> cover;
  std::optional<std::filesystem::path> metadata_file;  // FFMETADATA to merge (an Opus cover)
  std::optional<std::string> title;
  std::optional<std::string> artist;
};

// The complete argument list, without the program name. The muxer is always named, so `output`
// may carry any file name; every input is a local file read by the demuxers of its kind.
std::vector<std::string> postprocess_args(const PostprocessInput& input);

// The first picture of a downloaded thumbnail as a JPEG file (an Opus cover's picture block).
std::vector<std::string> cover_jpeg_args(const std::filesystem::path& cover, const std::filesystem::path& jpeg);

// "mkv" and "webm" stay, anything else is "mp4"; a given codec that does not fit it gives "mkv".
std::string container_extension(std::string_view container, const std::optional<std::string>& vcodec,
                                 const std::optional<std::string>& acodec);

// Whether a codec ("avc1.64001F": cut at ".", case folded) fits the container; mkv takes all.
bool codec_fits(std::string_view extension, std::string_view codec, bool video);

// The finished file's extension and the audio arguments for an audio format ("m4a", "mp3",
// "opus", "flac"; anything else reads as "m4a"), copying only an Opus or AAC source that fits.
std::pair<std::string, std::vector<std::string>> audio_codec_args(std::string_view format,
                                                                  const std::optional<std::string>& source_codec);

// FFMETADATA that embeds `image` as the front cover of an Opus file: a FLAC picture block in
// Base64, its "=" escaped.
std::string cover_metadata_text(std::string_view image);

}  // namespace orvane::core
