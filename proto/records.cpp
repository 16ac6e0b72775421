#include "proto/records.hpp"

#include "base/unicode.hpp"

namespace orvane::proto {

std::optional<DownloadState> parse_download_state(std::string_view text) {
  return json::enum_parse<DownloadState>(text);
}

std::optional<DownloadKind> parse_download_kind(std::string_view text) {
  return json::enum_parse<DownloadKind>(text);
}

std::optional<DownloadKind> download_kind_from_url(std::string_view url) {
  if (url.size() >= 7 && base::ascii_iequals(url.substr(0, 7), "magnet:")) return DownloadKind::Torrent;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string scheme = base::ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::string tail = base::ascii_lower(rest);
  auto ends = [&](std::string_view suffix) { return tail.ends_with(suffix); };
  if (scheme == "http" || scheme == "https") {
    if (ends(".torrent")) return DownloadKind::Torrent;
    if (ends(".m3u8")) return DownloadKind::Hls;
    if (ends(".mpd")) return DownloadKind::Dash;
    return DownloadKind::Http;
  }
  if (scheme == "ftp" || scheme == "ftps") return DownloadKind::Ftp;
  if (scheme == "sftp") return DownloadKind::Sftp;
  if (scheme == "file") {
    if (ends(".torrent")) return DownloadKind::Torrent;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace orvane::proto
