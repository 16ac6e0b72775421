/*
 * Turns the torrent settings into a TorrentConfig, keeps the current one behind a lock, and names,
 * reads and writes the side files of each torrent address. Settings of the wrong type fall back to
 * a default instead of failing. Side file names depend only on folder, address and suffix, so
 * later runs find what earlier ones wrote.
 */
#include "core/torrent/config.hpp"

#include <fstream>
#include <iterator>

#include <openssl/evp.h>

#include "base/unicode.hpp"
#include "core/settings/keys.hpp"
#include "platform/files.hpp"

namespace orvane::core::torrent {
namespace {

std::optional<std::uint64_t> non_negative(const json::Value& v) {
  // Tested first so that values above the signed 64-bit range are kept whole.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Only a boolean false switches off; a number or text, even 0, counts as on.
bool flag_or_on(const json::Value& v) { return v.is_boolean() ? v.get<bool>() : true; }

std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte goes first: 0x3A becomes "3a".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

TorrentConfig read_torrent_config(const SettingLookup& setting, const std::filesystem::path& data_dir) {
  TorrentConfig c;
  // Engine::apply_settings gets the data directory back as this folder's parent, so it must stay
  // exactly one level below.
  c.folder = data_dir / "torrents";
  const auto number = [&](auto key) { return non_negative(setting(key.name)).value_or(0); };
  // Capped before narrowing: 70000 becomes 65535 instead of wrapping to 4464.
  c.port = static_cast<std::uint16_t>(std::min<std::uint64_t>(number(keys::kTorrentPort), 65535));
  c.dht = flag_or_on(setting(keys::kTorrentDht.name));
  c.lsd = flag_or_on(setting(keys::kTorrentLsd.name));
  c.upload_limit = number(keys::kTorrentUploadLimit);
  c.seed_ratio_pct = number(keys::kTorrentSeedRatioPct);
  c.seed_minutes = number(keys::kTorrentSeedMinutes);
  return c;
}

TorrentConfig ConfigStore::get() const {
  // The caller gets a copy, which stays consistent after the lock is released even if set() runs
  // next.
  std::lock_guard lock(mutex_);
  if (stored_) return *stored_;
  TorrentConfig defaults;
  defaults.folder = default_folder_;
  return defaults;
}

void ConfigStore::set(TorrentConfig config) {
  std::lock_guard lock(mutex_);
  stored_ = std::move(config);
}

std::filesystem::path torrent_side_path(const std::filesystem::path& folder, std::string_view url,
                                        std::string_view suffix) {
  return folder / (sha1_hex(url) + "." + std::string(suffix));
}

std::optional<std::string> read_torrent_output(const std::filesystem::path& folder, std::string_view url) {
  auto text = platform::read_file(torrent_side_path(folder, url, "out"));
  // Without a usable text a run chooses its target afresh, and a removal has no files to trash.
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

proto::Result<void> write_side_file(const std::filesystem::path& path, std::string_view content) {
  if (auto written = platform::replace_file(path, content); !written) {
    return std::unexpected(proto::EngineError::io(written.error()));
  }
  return {};
}

int engine_rate(std::uint64_t rate) {
  // Both caps apply before the cast, as a larger value would not fit an int: 3,000,000,000 becomes
  // 2,147,483,647.
  return static_cast<int>(std::min(std::min(rate, kRateCap), kMaxRate));
}

}  // namespace orvane::core::torrent
