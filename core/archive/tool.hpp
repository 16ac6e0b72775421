#pragma once
// Archives the engine's ZIP reader cannot unpack go to 7-Zip (7z, 7zz or 7za on PATH), else to
// bsdtar, which reads zip, 7z and rar. Only absolute PATH folders are searched, so a program in the
// working folder is never picked up. 7-Zip never gets -snld and bsdtar never -P: both then refuse
// entries and links that leave the folder, and a link left behind that does is refused here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "async/asio.hpp"
#include "proto/error.hpp"

namespace orvane::core {

inline constexpr std::string_view kSevenZipNeeded = "7-Zip is needed for this archive (https://www.7-zip.org)";

// The first line of `err` that is not blank, trimmed, as valid UTF-8; "unknown error" for none.
std::string first_error_line(std::string_view err);

// The first link under `folder` whose target is absolute or climbs out of the folder, as its path
// relative to the folder.
std::optional<std::string> escaping_link(const std::filesystem::path& folder);

// Unpacks `archive` into the existing `folder` with 7-Zip or bsdtar and waits for it.
boost::asio::awaitable<proto::Result<void>> extract_with_tool(std::filesystem::path archive,
                                                              std::filesystem::path folder);

}  // namespace orvane::core
