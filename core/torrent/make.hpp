#pragma once
// The engine's BitTorrent and Metalink subsystem, made once by the program that runs the engine.

#include <filesystem>
#include <memory>

#include "async/blocking.hpp"
#include "async/timers.hpp"
#include "core/torrent/service.hpp"

namespace orvane::core {

struct TorrentServiceOptions {
  // Tests: no port mapping and no DHT bootstrap nodes, so the session talks to 127.0.0.1 only.
  bool local_only = false;
};

// `pool` runs the side files' writes; it must outlive every run.
std::shared_ptr<TorrentService> make_torrent_service(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<Timers> timers, BlockingPool& pool,
                                                     std::filesystem::path data_dir, TorrentServiceOptions options = {});

}  // namespace orvane::core
