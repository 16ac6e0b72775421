#pragma once
// What the extractor's standard error says: one media error code, and a one-line reason for the
// log with the addresses taken out.

#include <string>
#include <string_view>

#include "proto/error.hpp"

namespace orvane::core {

inline constexpr std::size_t kErrorSummaryChars = 300;

// The first group of keywords found anywhere in the text (ASCII case folded) decides:
// "drm_protected", "unsupported_site", "private_video", "geo_blocked", "bot_check",
// "login_required", "video_unavailable", else "extract_failed".
proto::MediaFailure extractor_failure(std::string_view err);
// The same as its code.
std::string classify_extractor_error(std::string_view err);

// The first line that starts "ERROR:", every "scheme://..." run in it as "<url>", cut to 300
// characters; empty when there is no such line.
std::string summarize_extractor_error(std::string_view err);

}  // namespace orvane::core
