#include "core/torrent/session.hpp"

#include <system_error>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/version/version.hpp"
#include "platform/files.hpp"

namespace orvane::core::torrent {
namespace {

lt::settings_pack session_settings(const TorrentConfig& c, bool local_only) {
  lt::settings_pack pack;
  const auto port = std::to_string(c.port);
  // IPv6 sockets are v6-only here, so IPv4 gets its own listener.
  pack.set_str(lt::settings_pack::listen_interfaces, "[::]:" + port + ",0.0.0.0:" + port);
  pack.set_bool(lt::settings_pack::enable_dht, c.dht);
  pack.set_bool(lt::settings_pack::enable_lsd, c.lsd);
  pack.set_str(lt::settings_pack::user_agent, "ORVANE " + std::string(kVersion));
  pack.set_int(lt::settings_pack::upload_rate_limit, engine_rate(c.upload_limit));
  pack.set_int(lt::settings_pack::download_rate_limit, 0);
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::error | lt::alert_category::status);
  if (local_only) {
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
    // On loopback a uTP attempt only times out before TCP is tried, and each failure pushes the
    // next try to the peer further back.
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
    // Announces to a loopback tracker from the other interfaces' listeners only time out.
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:" + port);
  }
  return pack;
}

std::filesystem::path dht_file(const TorrentConfig& c) { return c.folder / "dht.json"; }

}  // namespace

std::string engine_error_text(const lt::error_code& ec) { return ec.message(); }

proto::Result<std::shared_ptr<Session>> Session::create(const TorrentConfig& config,
                                                         boost::asio::any_io_executor executor, bool local_only) {
  std::error_code ec;
  std::filesystem::create_directories(config.folder, ec);
  if (ec) return std::unexpected(proto::EngineError::io(ec));
  lt::session_params params;
  if (config.dht) {
    if (auto saved = platform::read_file(dht_file(config))) {
      try {
        params = lt::read_session_params(lt::span<const char>(saved->data(), static_cast<std::ptrdiff_t>(saved->size())),
                                         lt::session_handle::save_dht_state);
      } catch (const std::exception& e) {
        // A state that does not read only costs the DHT its warm start.
        log::warn(log_target::kTorrent, "the saved DHT state was not read", {{"error", e.what()}});
        params = lt::session_params();
      }
    }
  }
  params.settings = session_settings(config, local_only);
  // Plain reads and writes on the session's own thread. The default back-end maps the files and
  // hands every 16 KiB block to a pool of threads: for the few torrents of a desktop that doubles
  // the CPU per byte (page faults on the mapped pages, thread wake-ups per block) and keeps tens of
  // MiB of buffers in per-thread heaps.
  params.disk_io_constructor = lt::posix_disk_io_constructor;
  try {
    return std::shared_ptr<Session>(new Session(std::move(params), config, std::move(executor)));
  } catch (const lt::system_error& e) {
    return std::unexpected(proto::EngineError::torrent(engine_error_text(e.code())));
  } catch (const std::exception& e) {
    return std::unexpected(proto::EngineError::torrent(e.what()));
  }
}

Session::Session(lt::session_params params, TorrentConfig config, boost::asio::any_io_executor executor)
    : config_(std::move(config)), executor_(std::move(executor)), session_(std::move(params)),
      self_(std::make_shared<Session*>(this)) {
  std::weak_ptr<Session*> weak = self_;
  session_.set_alert_notify([weak, ex = executor_] {
    // Called on the engine's own thread: the alerts are read on ours.
    boost::asio::post(ex, [weak] {
      if (auto self = weak.lock()) (*self)->drain_alerts();
    });
  });
}

Session::~Session() {
  session_.set_alert_notify([] {});
  self_.reset();
  if (!config_.dht) return;
  try {
    const auto state = lt::write_session_params_buf(session_.session_state(lt::session_handle::save_dht_state),
                                                    lt::session_handle::save_dht_state);
    if (auto written = write_side_file(dht_file(config_), std::string_view(state.data(), state.size())); !written) {
      log::warn(log_target::kTorrent, "the DHT state was not saved", {{"error", written.error().display()}});
    }
  } catch (const std::exception& e) {
    log::warn(log_target::kTorrent, "the DHT state was not saved", {{"error", e.what()}});
  }
}

void Session::set_upload_limit(std::uint64_t rate) {
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::upload_rate_limit, engine_rate(rate));
  session_.apply_settings(std::move(pack));
}

void Session::drain_alerts() {
  {
    // The engine's executor runs on several threads, and a second pop frees the alerts the first
    // one is still reading.
    std::lock_guard lock(drain_mutex_);
    std::vector<lt::alert*> alerts;
    session_.pop_alerts(&alerts);
    for (const auto* a : alerts) {
      if (a->category() & lt::alert_category::error) log::debug(log_target::kTorrent, "torrent engine", {{"message", a->message()}});
    }
  }
  changes_.notify_all();
}

boost::asio::awaitable<bool> Session::wait_until(std::function<bool()> holds, Timers& timers,
                                                 Timers::Clock::time_point deadline, CancellationToken token) {
  co_return co_await changes_.wait_until(std::move(holds), timers, deadline, std::move(token));
}

void ActiveTorrents::put(const std::string& url, TorrentHandle handle) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(url, std::move(handle));
}

bool ActiveTorrents::put_unless_held(const std::string& url, TorrentHandle handle) {
  std::lock_guard lock(mutex_);
  for (const auto& [other, held] : entries_) {
    if (other != url && held && *held == *handle) return false;
  }
  entries_.insert_or_assign(url, std::move(handle));
  return true;
}

bool ActiveTorrents::held_elsewhere(const std::string& url, const lt::torrent_handle& handle) const {
  std::lock_guard lock(mutex_);
  for (const auto& [other, held] : entries_) {
    if (other != url && held && *held == handle) return true;
  }
  return false;
}

TorrentHandle ActiveTorrents::find(const std::string& url) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(url);
  return it == entries_.end() ? nullptr : it->second;
}

TorrentHandle ActiveTorrents::take(const std::string& url) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(url);
  if (it == entries_.end()) return nullptr;
  auto handle = std::move(it->second);
  entries_.erase(it);
  return handle;
}

}  // namespace orvane::core::torrent
