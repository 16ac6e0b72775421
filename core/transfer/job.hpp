#pragma once
// What a transfer gets when a download starts and how it reports back: the job, the live counters
// it shares with the manager, its outcome, and the seam that runs it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/unicode.hpp"
#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "async/semaphore.hpp"
#include "core/limiter/limiter.hpp"
#include "core/net/http_client.hpp"
#include "proto/error.hpp"
#include "proto/records.hpp"

namespace orvane::core {

// The facts of a probe of the file.
struct ProbeResult {
  std::string final_url;
  std::string filename;
  std::optional<std::uint64_t> size;
  bool resumable = false;
  std::optional<std::string> mime;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool operator==(const ProbeResult&) const = default;
};

// Live counters of one run, written by the transfer and read by the manager.
struct TaskProgress {
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::uint64_t> size{0};  // 0 while unknown
  std::atomic<std::uint32_t> connections{0};
  std::atomic<std::uint64_t> learned_limit{0};  // 0: the server showed none

  void set_probe(ProbeResult result) {
    std::lock_guard lock(probe_mutex_);
    probe_ = std::move(result);
  }
  std::optional<ProbeResult> take_probe() {
    std::lock_guard lock(probe_mutex_);
    return std::exchange(probe_, std::nullopt);
  }

 private:
  std::mutex probe_mutex_;
  std::optional<ProbeResult> probe_;
};

// Counts one active connection of a download for as long as it lives.
class ConnectionCount {
 public:
  explicit ConnectionCount(TaskProgress* progress) : progress_(progress) {
    if (progress_) progress_->connections.fetch_add(1);
  }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;
  ~ConnectionCount() {
    if (progress_) progress_->connections.fetch_sub(1);
  }

 private:
  TaskProgress* progress_;
};

// Header names compared without regard to case; setting one replaces one of the same name.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return base::ascii_iless(a, b);
  }
};
using HeaderMap = std::map<std::string, std::string, HeaderNameLess>;

struct PostBody {
  std::string body;  // bytes
  std::string content_type;
  bool operator==(const PostBody&) const = default;
};

struct SiteLogin {
  std::string username;
  std::string password;
  // The user allows the password in clear text (Basic over plain http). Off, a server that asks
  // for Basic over http gets no password.
  bool cleartext = false;
};

// Copies of what the transfer needs; no download id.
// What a probe over an address and its mirrors found: the first candidate that answered and the
// candidates after it (the fallbacks of the transfer).
struct MirrorProbe {
  ProbeResult result;
  std::vector<std::string> rest;
};

struct DownloadJob {
  std::string url;
  std::vector<std::string> mirrors;
  std::filesystem::path dir;
  std::string filename;
  proto::DownloadKind kind = proto::DownloadKind::Http;
  HeaderMap headers;
  std::uint64_t connections = 8;
  std::uint32_t max_retries = 20;  // 4294967295: no limit
  // Global, the download's own, then its queue's: a chunk passes each in turn.
  std::vector<std::shared_ptr<Limiter>> limiters;
  std::shared_ptr<AsyncSemaphore> semaphore;  // one permit per open connection
  std::uint64_t min_free_space = 0;
  bool overwrite = false;
  bool ignore_mtime_change = true;
  bool preallocate = true;
  std::optional<std::filesystem::path> temp_dir;
  std::optional<SiteLogin> login;
  std::optional<PostBody> post;
  // The stored media options as JSON text; the media transfer reads them.
  std::optional<std::string> media_json;
  std::optional<std::vector<std::uint64_t>> torrent_files;
  // The download's own proxy address, when it has one; all others use the shared client's settings.
  std::optional<std::string> proxy;
  // What the probe after the add learned moments before this start, over the same addresses and
  // headers: the transfer then asks the server no second time before its first range.
  std::optional<MirrorProbe> probed;
};

struct Completed {
  std::filesystem::path path;  // the final file, or the folder of a torrent of several files
  bool operator==(const Completed&) const = default;
};
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
using RunOutcome = std::variant<Completed, Stopped>;

// The transfers, behind one seam so that the manager can be tested without a network.
class TransferRunner {
 public:
  virtual ~TransferRunner() = default;
  // Runs the transfer that the job's kind selects until it ends: finished, stopped because `cancel`
  // was cancelled before the file was final, or an error. `client` is the download's client: the
  // shared one, or one built for the download's own proxy.
  virtual boost::asio::awaitable<proto::Result<RunOutcome>> run(net::SharedHttpClient client, DownloadJob job,
                                                                CancellationToken cancel,
                                                                std::shared_ptr<TaskProgress> progress) = 0;
  // Probes `candidates` in order (never empty) with the request headers and the site login of the
  // first candidate's host; the first that answers wins.
  virtual boost::asio::awaitable<proto::Result<MirrorProbe>> probe(net::SharedHttpClient client,
                                                                   std::vector<std::string> candidates,
                                                                   HeaderMap headers,
                                                                   std::optional<SiteLogin> login) = 0;
};

}  // namespace orvane::core
