#pragma once
// Installing a helper from its project's releases: the published SHA-256 first, then the asset
// streamed to `<asset>.download` while it is hashed, compared, unpacked when it is an archive
// (bsdtar, refusing `..`, absolute paths and links), made executable and moved over
// `<data>/helpers/<name>` in one rename, the previous copy kept as `<name>.old` until then. Only
// HTTPS, redirects included, with the client's certificate checks; nothing runs before the digest
// matched. One installation per helper at a time: two callers that need a helper get one download.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/asio.hpp"
#include "async/blocking.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "core/helpers/texts.hpp"
#include "core/net/http_client.hpp"
#include "proto/error.hpp"
#include "proto/events.hpp"

namespace orvane::core {

inline constexpr std::string_view kDefaultHelperHost = "https://github.com";
inline constexpr std::chrono::seconds kUnpackTimeLimit{600};
inline constexpr std::chrono::milliseconds kHelperProgressInterval{250};

struct HelperSource {
  std::string url;  // the asset
  std::string asset;
  std::optional<std::string> checksum_url;
};

// The Linux release of the helper under `host` (such as "https://github.com"); nothing for a name
// without a source.
std::optional<HelperSource> helper_source(std::string_view helper, std::string_view host);

// Every file under `folder`, sub-folders included; empty when it cannot be listed.
std::vector<std::filesystem::path> list_files_recursive(const std::filesystem::path& folder);

// Bytes so far and the total when the server gave one.
using HelperProgressFn = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// What an installation needs: the caller's client (its proxy and network settings apply), the
// engine's data folder, the release host, where progress goes, and the caller's token: cancelled,
// the installation (or the wait for another's) ends at once with the cancellation error.
struct HelperInstall {
  net::SharedHttpClient client;
  std::filesystem::path data_dir;
  BlockingPool* pool = nullptr;  // where the asset is synced; required
  std::string host{kDefaultHelperHost};
  HelperProgressFn progress = [](std::uint64_t, std::optional<std::uint64_t>) {};
  CancellationToken cancel{};
};

// Downloads and installs the helper, also when it is there already.
boost::asio::awaitable<proto::Result<void>> install_helper(HelperInstall install, std::string helper);
// The same, while holding the helper's installation lock.
boost::asio::awaitable<proto::Result<void>> install_helper_locked(HelperInstall install, std::string helper);
// The helper's path, installing it first when it is missing. Callers that arrive while another
// installs it wait for that installation instead of downloading again.
boost::asio::awaitable<proto::Result<std::filesystem::path>> ensure_helper(HelperInstall install, std::string helper);

// Turns download progress into "helpers.progress" events, at most one per 250 ms plus the one that
// reports the whole known size.
class HelperProgress {
 public:
  HelperProgress(std::function<void(proto::Event)> emit, Timers& timers, std::string helper);
  void report(std::uint64_t downloaded, std::optional<std::uint64_t> total);
  // A progress function that forwards to a shared reporter.
  static HelperProgressFn function(std::shared_ptr<HelperProgress> reporter);

 private:
  std::function<void(proto::Event)> emit_;
  Timers& timers_;
  std::string helper_;
  std::mutex mutex_;
  Timers::Clock::time_point last_;
};

}  // namespace orvane::core
