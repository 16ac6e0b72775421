#pragma once
// A download that is not media: an HLS playlist or a concat script naming a "private" video of
// the user's. The private video's H.264 stream carries a marker in an SEI message, which a stream
// copy keeps byte for byte: any output holding the marker took the private video in.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace orvane::test {

inline constexpr std::string_view kPrivateMarker = "ORVANE-PRIVATE-VIDEO-5c81d2e7";

// `dir`/private.ts and `dir`/private.mp4: two seconds of video with the marker.
inline void make_private_videos(const std::filesystem::path& dir) {
  const std::string sei = "h264_metadata=sei_user_data=086f3693-b7b3-4f2c-9653-21492feee5b8+" + std::string(kPrivateMarker);
  for (const char* name : {"private.ts", "private.mp4"}) {
    const auto status = platform::run_and_wait({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                "testsrc=d=2:s=96x64:r=10", "-c:v", "libx264", "-preset", "ultrafast",
                                                "-bsf:v", sei, (dir / name).string()});
    if (!status || *status != 0) throw std::runtime_error("ffmpeg could not make the private video");
  }
}

// An HLS playlist of one segment: the local file at `path`.
inline std::string playlist_naming(const std::filesystem::path& path) {
  return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nfile://" + path.string() +
         "\n#EXT-X-ENDLIST\n";
}

// A concat script of one file, named relative to the script's own folder (the only kind the
// concat demuxer's safe mode takes).
inline std::string concat_naming(std::string_view name) { return "ffconcat version 1.0\nfile " + std::string(name) + "\n"; }

inline bool holds_private_marker(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  return bytes.find(kPrivateMarker) != std::string::npos;
}

// The files under `dir` that hold the marker, except the private videos themselves.
inline std::vector<std::string> files_with_private_marker(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (!e.is_regular_file() || name == "private.ts" || name == "private.mp4") continue;
    if (holds_private_marker(e.path())) found.push_back(e.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace orvane::test
