#pragma once
// Running the extractor on a page without downloading anything, and reading its answer.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "async/asio.hpp"
#include "core/media/extractor_args.hpp"
#include "core/media/report.hpp"
#include "proto/error.hpp"
#include "proto/media.hpp"

namespace orvane::core {

inline constexpr std::chrono::seconds kProbeTimeLimit{120};

// The extractor once on the page ("--flat-playlist -J"), without downloading: its report as
// `MediaInfo`. A failed run is the classified media error (logged as "yt-dlp failed"); output that
// is not one JSON value is "extract_failed". The cookie file is gone when this returns.
boost::asio::awaitable<proto::Result<proto::MediaInfo>> probe_media_page(std::filesystem::path data_dir,
                                                                         std::filesystem::path extractor,
                                                                         std::string page, MediaHeaders headers,
                                                                         std::vector<std::string> subtitle_langs);

}  // namespace orvane::core
