/*
 * Derives a display name from a torrent's address without fetching anything. A magnet link offers
 * the name in its query, other addresses their last path segment. Whichever is found goes through
 * `sanitize_filename`, and blank text becomes "torrent" instead.
 */
#include "core/names/torrent_name.hpp"

#include <algorithm>
#include <optional>

#include "base/unicode.hpp"
#include "base/url_detail.hpp"
#include "core/names/filename.hpp"

namespace orvane::core {
namespace {

constexpr std::string_view kMagnetQuery = "magnet:?";
constexpr std::string_view kTorrentSuffix = ".torrent";

// The first "dn=" value of a magnet link, decoded; none without one.
std::optional<std::string> magnet_name(std::string_view url) {
  if (!url.starts_with(kMagnetQuery)) return std::nullopt;
  std::string_view rest = url.substr(kMagnetQuery.size());
  for (;;) {
    const auto amp = rest.find('&');
    const auto part = rest.substr(0, amp);
    if (part.starts_with("dn=")) {
      std::string raw(part.substr(3));
      // Plus signs become spaces before percent-decoding, so an encoded plus survives: "a+b%2Bc"
      // gives "a b+c".
      std::replace(raw.begin(), raw.end(), '+', ' ');
      return base::to_valid_utf8(base::url_detail::percent_decode(raw));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::string segment_name(std::string_view url) {
  if (url.starts_with("magnet:")) return {};
  auto name = filename_from_url(url).value_or(std::string());
  if (name.size() >= kTorrentSuffix.size() && name.ends_with(kTorrentSuffix)) name.resize(name.size() - kTorrentSuffix.size());
  return name;
}

}  // namespace

std::string torrent_display_name(std::string_view url) {
  // `segment_name` gives empty text for magnets, so a magnet link without "dn=" ends as "torrent"
  // below.
  const auto name = magnet_name(url).value_or(segment_name(url));
  if (base::trim(name).empty()) return "torrent";
  return sanitize_filename(name);
}

}  // namespace orvane::core
