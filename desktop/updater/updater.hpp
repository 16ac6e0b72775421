#pragma once
// The two commands of the updater: whether the channel offers a newer release, and its download,
// verification and hand-over. Each call asks the server afresh; nothing is kept between calls.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/updater/feed.hpp"
#include "desktop/updater/http.hpp"
#include "desktop/updater/installer.hpp"

namespace orvane::desktop::updater {

inline constexpr std::string_view kDevBuild = "development builds do not update";
inline constexpr std::string_view kUpToDate = "ORVANE is up to date";
inline constexpr std::string_view kFeedStatus = "Could not fetch a valid release JSON from the remote";

struct Config {
  bool dev_build = false;
  // The feed address with "{channel}" in it.
  std::string feed_template;
  std::string public_key;  // Base64 of a minisign key file
  std::string current_version;
  Platform platform;
  HttpOptions http;
  std::uint64_t max_feed_bytes = 1u << 20;
  std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
  std::filesystem::path temp_root = "/tmp";  // the private folder of each download goes here
  std::vector<std::string> args;             // the program's own, without its path
  std::string install_mode = "passive";
};

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
};

// `check_update`'s answer as JSON text: {"notes":…,"version":…}, or null.
std::string update_info_json(const std::optional<UpdateInfo>& info);

std::expected<std::optional<UpdateInfo>, std::string> check_update(const Config& config, std::string_view channel);

// Downloads, verifies and hands over; success means the launcher started the installer and the
// program should end with code 0. A set `cancel` stops a transfer (the program is ending).
std::expected<void, std::string> install_update(const Config& config, std::string_view channel, Launcher& launcher,
                                                const std::atomic<bool>* cancel = nullptr);

// The temporary folder of the process: $TMPDIR when absolute, else /tmp.
std::filesystem::path temp_folder();

}  // namespace orvane::desktop::updater
