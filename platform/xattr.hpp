#pragma once
// Where a downloaded file came from, as freedesktop extended attributes on the file.

#include <filesystem>
#include <string_view>

namespace orvane::platform {

// Writes `user.xdg.origin.url` and, when `referrer` is not empty, `user.xdg.referrer.url`. False
// when the file system refuses them (many do); that is not an error for the caller.
bool set_origin_attributes(const std::filesystem::path& file, std::string_view origin, std::string_view referrer);

}  // namespace orvane::platform
