#pragma once
// The versions of the helper programs (yt-dlp, ffmpeg) as last seen running them. Readers never
// start a program to learn one.

#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {

std::optional<std::string> cached_helper_version(std::string_view helper);
void remember_helper_version(std::string_view helper, std::string version);

}  // namespace orvane::core
