#pragma once
// The process-wide torrent configuration and the side files each torrent download keeps in the
// torrents folder, named after the SHA-1 of its address.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/torrent/service.hpp"

namespace orvane::core::torrent {

// Rates above this reach the BitTorrent engine as this: its limits are ints.
inline constexpr std::uint64_t kMaxRate = 2147483647;
// The cap of the torrent rates before the engine's own.
inline constexpr std::uint64_t kRateCap = 4294967295;

struct TorrentConfig {
  std::filesystem::path folder;
  std::uint16_t port = 0;
  bool dht = true;
  bool lsd = true;
  std::uint64_t upload_limit = 0;
  std::uint64_t seed_ratio_pct = 0;
  std::uint64_t seed_minutes = 0;
  bool operator==(const TorrentConfig&) const = default;
};

// The configuration the six torrent settings give, with the fallbacks for values of another type.
TorrentConfig read_torrent_config(const SettingLookup& setting, const std::filesystem::path& data_dir);

// One slot behind a lock; its default until something is stored.
class ConfigStore {
 public:
  explicit ConfigStore(std::filesystem::path default_folder) : default_folder_(std::move(default_folder)) {}
  TorrentConfig get() const;
  void set(TorrentConfig config);

 private:
  std::filesystem::path default_folder_;
  mutable std::mutex mutex_;
  std::optional<TorrentConfig> stored_;
};

// "<folder>/<sha1 of the address>.<suffix>".
std::filesystem::path torrent_side_path(const std::filesystem::path& folder, std::string_view url,
                                        std::string_view suffix);

// The whole text of "<hash>.out"; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_torrent_output(const std::filesystem::path& folder, std::string_view url);

// The whole file; none on any failure.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Written through a new file beside it and a rename, so a reader never meets half a file. Blocks
// on the disk: off the io threads.
proto::Result<void> write_side_file(const std::filesystem::path& path, std::string_view content);

// The engine's rate of a limit: 0 stays "none", larger values are capped at what it can hold.
int engine_rate(std::uint64_t rate);

}  // namespace orvane::core::torrent
