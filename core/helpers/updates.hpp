#pragma once
// Keeping yt-dlp current (a weekly check on the engine's clock, and on demand), the "ensure" steps
// the media work runs before it needs a helper, and the helper status rows.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/asio.hpp"
#include "core/helpers/host.hpp"
#include "core/helpers/install.hpp"
#include "proto/error.hpp"

namespace orvane::core {

inline constexpr std::int64_t kWeeklyCheckMillis = 604'800'000;

// An installation through the host's current client and release host, reporting "helpers.progress".
HelperInstall helper_install(const std::shared_ptr<HelperHost>& host, std::string_view helper);

// The newest extractor release tag: the last path segment the latest-release page redirects to.
boost::asio::awaitable<proto::Result<std::string>> latest_extractor_version(net::SharedHttpClient client, std::string host);

// Installs the newest extractor when the installed one differs (or none runs); true when it did.
// Nothing when the user keeps the extractor (`media.ytdlp_path`) or turned updates off.
boost::asio::awaitable<bool> update_extractor(std::shared_ptr<HelperHost> host);

// When a week has passed since `media.helpers_last_check`, stamps the setting with now and starts
// the update in the background; returns at once.
void schedule_extractor_update_check(const std::shared_ptr<HelperHost>& host);

// yt-dlp's path, installed first when missing; its version read once; the weekly check looked at.
boost::asio::awaitable<proto::Result<std::filesystem::path>> ensure_extractor(std::shared_ptr<HelperHost> host);

// Installs ffmpeg when it is missing; a failure is only logged. For a detached task.
boost::asio::awaitable<void> ensure_ffmpeg_task(std::shared_ptr<HelperHost> host);

struct HelperStatus {
  std::string name;
  std::optional<std::string> version;
  bool installed = false;
  std::optional<bool> update_available;  // yt-dlp with both versions known only
};
json::Value to_json(const HelperStatus& status);

std::vector<std::string> default_helper_names();

// The rows of "helpers.status": yt-dlp, then ffmpeg.
boost::asio::awaitable<std::vector<HelperStatus>> helpers_status(std::shared_ptr<HelperHost> host);
// Installs each named helper anew, in order; the first failure ends it ("unknown helper: {}" for a
// name other than yt-dlp and ffmpeg).
boost::asio::awaitable<proto::Result<void>> helpers_update(std::shared_ptr<HelperHost> host, std::vector<std::string> names);

}  // namespace orvane::core
