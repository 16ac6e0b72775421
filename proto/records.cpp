/*
 * Turns stored texts into enumerators through the shared name tables; an unknown text gives
 * nullopt.
 */
#include "proto/records.hpp"

namespace orvane::proto {

std::optional<DownloadState> parse_download_state(std::string_view text) {
  return json::enum_parse<DownloadState>(text);
}

std::optional<DownloadKind> parse_download_kind(std::string_view text) {
  return json::enum_parse<DownloadKind>(text);
}

}  // namespace orvane::proto
