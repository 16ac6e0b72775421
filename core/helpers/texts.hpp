#pragma once
// What the engine reads from helper texts it did not write: the checksum files of releases and the
// version lines helpers print.

#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {

// The helpers by name, compared byte for byte.
inline constexpr std::string_view kExtractor = "yt-dlp";
inline constexpr std::string_view kFfmpeg = "ffmpeg";
inline constexpr std::string_view kDeno = "deno";

// The digest for `asset` in a checksum file, lower case: a "Hash: <hex>" line, the text being one
// bare digest, or a "<hex>  <name>" list ("*" before the name allowed).
std::optional<std::string> parse_checksum_file(std::string_view text, std::string_view asset);

// What `helper_version` makes of a helper's standard output: its first line, trimmed (ffmpeg: the
// third word of it); nothing for no output.
std::optional<std::string> parse_helper_version(std::string_view helper, std::string_view out);

}  // namespace orvane::core
