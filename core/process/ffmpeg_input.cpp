/*
 * Builds the ffmpeg arguments that open a local file with a restricted protocol and choice of
 * demuxers.
 */
#include "core/process/ffmpeg_input.hpp"

#include "base/unicode.hpp"

namespace orvane::core {

std::optional<LocalFormat> subtitle_format(std::string_view extension) {
  const auto ext = base::ascii_lower(extension);
  if (ext == "vtt" || ext == "webvtt") return LocalFormat{"-f", "webvtt"};
  if (ext == "srt") return LocalFormat{"-f", "srt"};
  if (ext == "ass" || ext == "ssa") return LocalFormat{"-f", "ass"};
  return std::nullopt;
}

std::string local_file(const std::filesystem::path& path) { return "file:" + std::filesystem::absolute(path).string(); }

void add_local_input(std::vector<std::string>& args, const std::filesystem::path& path, LocalFormat format) {
  // The options come before "-i" because ffmpeg applies input options to the next input only, so
  // each added file needs its own set.
  args.insert(args.end(), {"-protocol_whitelist", "file", std::string(format.option), std::string(format.names), "-i",
                           local_file(path)});
}

}  // namespace orvane::core
