#pragma once
// How ffmpeg is pointed at its inputs. A downloaded file holds whatever the site sent, and ffmpeg
// picks a demuxer by sniffing the bytes: a "video" that is an HLS playlist or a concat script
// would make it open other local files and copy them into the output. So every local input is
// read through the file protocol only and by the demuxers that a real file of its kind needs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::core {

// For an address from a page: the network only, so no "file:", "concat:" or "subfile:" opens.
inline constexpr std::string_view kNetworkProtocols = "http,https,tcp,tls,crypto";

// What ffmpeg may read a local input as: the demuxers it may choose among, or the one it must use.
struct LocalFormat {
  std::string_view option;  // "-format_whitelist" or "-f"
  std::string_view names;
};

// A downloaded video or audio stream: the containers sites serve (an HLS or DASH track is
// transport stream, fragmented MP4, WebM or raw ADTS/MPEG audio).
inline constexpr LocalFormat kStreamFormats{
    "-format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mpegts,flv,aac,mp3,ogg,wav,flac"};
// A finished download to convert: the streams' containers and the older ones a file may have.
inline constexpr LocalFormat kConvertFormats{
    "-format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mpegts,flv,aac,mp3,ogg,wav,flac,avi,asf,mpeg"};
// A thumbnail, read by its bytes; image2 goes by the name's extension and reads numbered
// sequences, which a working file's name must not steer.
inline constexpr LocalFormat kPictureFormats{"-format_whitelist", "jpeg_pipe,png_pipe,webp_pipe"};
// Metadata text the engine wrote itself.
inline constexpr LocalFormat kMetadataFormat{"-f", "ffmetadata"};

// The demuxer of a subtitle file by its extension ("vtt", "srt", "ass", "ssa"; case folded); none
// for a format ffmpeg cannot read.
std::optional<LocalFormat> subtitle_format(std::string_view extension);

// "file:" and the absolute path: a name never reads as an option or a protocol.
std::string local_file(const std::filesystem::path& path);

// Appends "-protocol_whitelist file", the format option and "-i file:<absolute path>".
void add_local_input(std::vector<std::string>& args, const std::filesystem::path& path, LocalFormat format);

}  // namespace orvane::core
