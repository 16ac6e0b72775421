#pragma once
// The one BitTorrent session of the process with its alert pump: every batch of alerts wakes the
// waiters, which then look at the session's state again. Internal to core/torrent.

#include <utility>  // before the engine's headers: Boost 1.74 misses it under g++ 12

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "async/timers.hpp"
#include "async/waiters.hpp"
#include "core/torrent/config.hpp"

namespace orvane::core::torrent {

namespace lt = libtorrent;

// How long a wait on the session for a change may take before it counts as failed.
inline constexpr auto kSessionWait = std::chrono::seconds(60);

// The engine's error text: its message followed by its causes, each after ": ".
std::string engine_error_text(const lt::error_code& ec);

class Session {
 public:
  // `local_only` (tests): no port mapping and no DHT bootstrap nodes, so nothing leaves the machine.
  static proto::Result<std::shared_ptr<Session>> create(const TorrentConfig& config,
                                                         boost::asio::any_io_executor executor, bool local_only);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Saves the DHT state when the session kept one.
  ~Session();

  lt::session& raw() { return session_; }
  void set_upload_limit(std::uint64_t rate);

  // Waits until `holds()`, `deadline` or `token`; gives `holds()`. Every alert wakes the wait.
  boost::asio::awaitable<bool> wait_until(std::function<bool()> holds, Timers& timers,
                                          Timers::Clock::time_point deadline, CancellationToken token);

 private:
  Session(lt::session_params params, TorrentConfig config, boost::asio::any_io_executor executor);
  void drain_alerts();

  TorrentConfig config_;
  boost::asio::any_io_executor executor_;
  lt::session session_;
  ConditionWaiters changes_;
  // The alerts one drain popped stay valid only until the next pop: drains run one at a time.
  std::mutex drain_mutex_;
  // Alive while the session is: the notify callback posts through it and checks it first.
  std::shared_ptr<Session*> self_;
};

using TorrentHandle = std::shared_ptr<const lt::torrent_handle>;

// The registry of torrents in the session, by the exact address of their download.
class ActiveTorrents {
 public:
  void put(const std::string& url, TorrentHandle handle);
  // Enters the handle unless another address holds the same torrent; false then.
  bool put_unless_held(const std::string& url, TorrentHandle handle);
  // Whether an address other than `url` holds the torrent.
  bool held_elsewhere(const std::string& url, const lt::torrent_handle& handle) const;
  TorrentHandle find(const std::string& url) const;
  // Removes the entry and gives its handle.
  TorrentHandle take(const std::string& url);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TorrentHandle> entries_;
};

}  // namespace orvane::core::torrent
