#pragma once
// The subsystem's state (configuration, the session cell, the registry of live torrents) and its
// operations, spread over the files of core/torrent by concern. Internal to core/torrent.

#include <memory>
#include <mutex>

#include "core/torrent/make.hpp"
#include "core/torrent/session.hpp"

namespace orvane::core::torrent {

// The statistics one pass of a run or a seeding check reads.
struct TorrentStats {
  std::optional<std::string> error;
  bool finished = false;
  std::uint64_t progress = 0;  // verified and present
  std::uint64_t total = 0;
  std::uint64_t uploaded = 0;
  bool live = false;  // the figures below are present
  std::uint64_t fetched = 0;
  std::uint64_t verified = 0;
  std::uint32_t peers = 0;
};

TorrentStats read_stats(const lt::torrent_handle& handle);

// Uploaded bytes × 100 / max(total, 1), the product saturating.
std::uint64_t seeding_percent(std::uint64_t uploaded, std::uint64_t total);

class Engine final : public TorrentService, public std::enable_shared_from_this<Engine> {
 public:
  Engine(boost::asio::any_io_executor executor, std::shared_ptr<Timers> timers, BlockingPool& pool,
         std::filesystem::path data_dir, TorrentServiceOptions options);

  void apply_settings(const SettingLookup& setting) override;
  boost::asio::awaitable<proto::Result<RunOutcome>> run(net::SharedHttpClient client, DownloadJob job,
                                                                  CancellationToken cancel,
                                                                  std::shared_ptr<TaskProgress> progress) override;
  boost::asio::awaitable<json::Value> status(std::string url,
                                             std::optional<std::vector<std::uint64_t>> chosen) override;
  boost::asio::awaitable<void> stop(std::string url) override;
  proto::Result<void> check_files(const std::string& url, const std::vector<std::uint64_t>& files) override;
  boost::asio::awaitable<proto::Result<void>> set_files(std::string url, std::vector<std::uint64_t> files) override;
  boost::asio::awaitable<void> remove(std::string url, bool delete_files) override;
  proto::Result<std::vector<MetalinkFile>> import_metalink(std::string_view text) const override;

  TorrentConfig config() const { return config_.get(); }
  // The session, created on first use.
  proto::Result<std::shared_ptr<Session>> session();
  // The session when it exists; never creates it.
  std::shared_ptr<Session> existing_session() const;
  ActiveTorrents& active() { return active_; }
  Timers& timers() { return *timers_; }
  BlockingPool& pool() { return pool_; }

  // Takes the torrent of the address out of the session, files kept (`delete_torrent`).
  boost::asio::awaitable<void> delete_torrent(std::string url);
  // Watches the ratio and time limits of a finished torrent (`seed_torrent`).
  boost::asio::awaitable<void> seed_torrent(std::string url, TorrentHandle handle);

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Timers> timers_;
  BlockingPool& pool_;
  TorrentServiceOptions options_;
  ConfigStore config_;
  mutable std::mutex session_mutex_;  // held while the session is made: others wait for the outcome
  std::shared_ptr<Session> session_;
  ActiveTorrents active_;
};

}  // namespace orvane::core::torrent
