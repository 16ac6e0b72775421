#pragma once
// The last step of a stream download: finished track part files become what the user gets. One
// track is moved to its name; a video and an audio track are joined by ffmpeg with stream copy,
// or delivered as two files when ffmpeg is missing or fails. Callable by any job that holds track
// part files (the media job too).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/asio.hpp"
#include "proto/error.hpp"

namespace orvane::core::streams {

// The joined file's extension and ffmpeg's name for its format.
struct OutputContainer {
  std::string_view extension;
  std::string_view format;
  bool operator==(const OutputContainer&) const = default;
};
inline constexpr OutputContainer kMp4Output{"mp4", "mp4"};
inline constexpr OutputContainer kMkvOutput{"mkv", "matroska"};

// Where the part files are and where their results go.
struct StreamDelivery {
  std::filesystem::path dir;  // the download's folder
  bool overwrite = false;     // replace a file of the same name instead of numbering
  std::vector<std::string> track_names;            // one per track; track 0 video, track 1 audio
  std::vector<std::filesystem::path> track_parts;  // one per track
  std::string output_name;                         // the joined file's name
  OutputContainer container = kMp4Output;
  std::filesystem::path merged_part;  // where ffmpeg writes before the joined file is placed
  std::filesystem::path state;        // deleted once everything is delivered
};

inline constexpr std::string_view kSeparateFilesWarning =
    "ffmpeg is not available: video and audio kept as separate files";

// ffmpeg's arguments for joining the video of `video` with the audio of `audio` into `out`.
std::vector<std::string> join_arguments(const std::filesystem::path& video, const std::filesystem::path& audio,
                                        const OutputContainer& container, const std::filesystem::path& out);

// Moves `part` into `dir` as `name`: over an existing file when `overwrite`, else under the first
// free numbered name; across volumes by a copy and a delete. The path it ended at.
proto::Result<std::filesystem::path> finalize_stream_output(const std::filesystem::path& dir, bool overwrite,
                                                            const std::filesystem::path& part, const std::string& name);

// The delivered path (with two files, track 0's). `ffmpeg` none: the two files at once. Joining
// is never cancelled; ffmpeg runs until it ends.
boost::asio::awaitable<proto::Result<std::filesystem::path>> join_stream_tracks(StreamDelivery delivery,
                                                                               std::optional<std::filesystem::path> ffmpeg);

}  // namespace orvane::core::streams
