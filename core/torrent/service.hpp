#pragma once
// The BitTorrent and Metalink subsystem as the rest of the engine sees it. The implementation keeps
// its outside libraries (the BitTorrent engine, the XML reader) inside core/torrent and
// core/metalink; the manager, the run step and the methods hold only this interface.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "core/metalink/metalink.hpp"
#include "core/net/http_client.hpp"
#include "core/transfer/job.hpp"
#include "proto/error.hpp"

namespace orvane::core {

// One effective setting as JSON (null when it has no value).
using SettingLookup = std::function<json::Value(std::string_view key)>;

class TorrentService {
 public:
  virtual ~TorrentService() = default;

  // Reads the torrent settings into the process-wide configuration; a running session takes the
  // new upload limit at once, everything else at its creation.
  virtual void apply_settings(const SettingLookup& setting) = 0;

  // A started download of kind "torrent", from its address to its file or folder.
  virtual boost::asio::awaitable<proto::Result<RunOutcome>> run(net::SharedHttpClient client,
                                                                          DownloadJob job, CancellationToken cancel,
                                                                          std::shared_ptr<TaskProgress> progress) = 0;

  // "torrent.details": never fails; what is missing stays empty.
  virtual boost::asio::awaitable<json::Value> status(std::string url,
                                                     std::optional<std::vector<std::uint64_t>> chosen) = 0;

  // Takes the torrent of the address out of the session, keeping its files.
  virtual boost::asio::awaitable<void> stop(std::string url) = 0;

  // Checks a file choice against the cached metainfo of the address (none cached: accepted).
  virtual proto::Result<void> check_files(const std::string& url, const std::vector<std::uint64_t>& files) = 0;
  // Hands a live torrent its new file choice; nothing for one that is not active.
  virtual boost::asio::awaitable<proto::Result<void>> set_files(std::string url,
                                                                std::vector<std::uint64_t> files) = 0;

  // A removed download's torrent: out of the session, its side files gone, and its output moved to
  // the trash when `delete_files`.
  virtual boost::asio::awaitable<void> remove(std::string url, bool delete_files) = 0;

  // "download.addMetalink": the files a Metalink document lists.
  virtual proto::Result<std::vector<MetalinkFile>> import_metalink(std::string_view text) const = 0;
};

}  // namespace orvane::core
