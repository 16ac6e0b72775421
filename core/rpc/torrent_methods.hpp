#pragma once
// "torrent.details", "torrent.stop", "torrent.setFiles" and "download.addMetalink": the download's
// checks here, the work in the BitTorrent and Metalink subsystem (core/torrent/service.hpp).

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows torrent_methods();

}  // namespace orvane::core::rpc
