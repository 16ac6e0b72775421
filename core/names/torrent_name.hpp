#pragma once
// The name of a torrent download before its metainfo is known, taken from its address.

#include <string>
#include <string_view>

namespace orvane::core {

// A magnet link's "dn=", else the last path segment without ".torrent", else "torrent"; always one
// safe file-name component, never empty.
std::string torrent_display_name(std::string_view url);

}  // namespace orvane::core
