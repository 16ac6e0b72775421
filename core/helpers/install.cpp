/*
 * Downloads helper programs, checks them against a published SHA-256 digest and swaps them into
 * the helpers folder. install_helper does the work in a fixed order: fetch the expected digest,
 * stream the asset to a temporary file while hashing it, compare, then unpack if needed and rename
 * into place, so a failed check leaves the installed copy alone. It takes no lock itself;
 * install_helper_locked and ensure_helper hold the helper's permit around it. HelperProgress thins
 * out the byte counts that the download reports.
 */
#include "core/helpers/install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>

#include "base/hex.hpp"
#include "base/unicode.hpp"
#include "async/semaphore.hpp"
#include "core/helpers/locate.hpp"
#include "core/helpers/unpack.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "platform/child_process.hpp"
#include "platform/storage.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::size_t kChecksumFileLimit = 1 << 20;

// Reads errno, so it must be called before anything else can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Good for one digest: any number of updates, then hex() once, because finalising ends the
// context's use.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ != nullptr) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    // The buffer has room for the largest OpenSSL digest; SHA-256 fills 32 bytes of it, which
    // gives 64 hex characters.
    return base::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

proto::EngineError status_error(int status) {
  return proto::EngineError::http("server returned HTTP " + std::to_string(status));
}

// Sends one HTTPS-only request and turns a 4xx or 5xx status into an error, so callers do not take
// an error page for a checksum file or a program.
asio::awaitable<proto::Result<net::HttpResponse>> get(const HelperInstall& install, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.https_only = true;
  auto response = co_await install.client->send(std::move(request), install.cancel);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status() >= 400 && response->status() <= 599) co_return std::unexpected(status_error(response->status()));
  co_return std::move(*response);
}

asio::awaitable<proto::Result<std::string>> expected_digest(const HelperInstall& install, const std::string& url,
                                                           const std::string& asset) {
  auto response = co_await get(install, url);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto body = co_await response->read_all(install.cancel, kChecksumFileLimit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto digest = parse_checksum_file(*body, asset);
  // A checksum file that does not yield a digest for the asset counts as a mismatch: nothing is
  // installed unverified.
  if (!digest) co_return std::unexpected(proto::EngineError::media(proto::MediaFailure::ChecksumMismatch));
  co_return std::move(*digest);
}

std::optional<std::uint64_t> content_length(const net::HttpResponse& response) {
  const auto value = response.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : *value) {
    // Anything but digits means an unknown total. The total goes to the progress callback alone;
    // the end of the body is told by an empty chunk.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

proto::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(proto::EngineError::io(last_error()));
    // write may take less than it was given: if 4096 of 10000 bytes go out, the loop comes round
    // with the other 5904.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Streams the asset into `file`, hashing it on the way; gives its digest.
asio::awaitable<proto::Result<std::string>> download_asset(const HelperInstall& install, const std::string& url,
                                                          const fs::path& file) {
  auto response = co_await get(install, url);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // O_TRUNC clears what an interrupted run left, and O_NOFOLLOW refuses a symbolic link under this
  // name. Mode 0600 keeps the file from being run before its digest is checked.
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) co_return std::unexpected(proto::EngineError::io(last_error()));
  const auto total = content_length(*response);
  Sha256 sha;
  std::uint64_t downloaded = 0;
  for (;;) {
    auto chunk = co_await response->read_chunk(install.cancel);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) break;
    // The hash covers the bytes as received, so the file need not be read again for the
    // comparison.
    sha.update(*chunk);
    if (auto written = write_all(fd.get(), *chunk); !written) co_return std::unexpected(std::move(written.error()));
    downloaded += chunk->size();
    install.progress(downloaded, total);
  }
  // The sync waits for the disk: on the pool, never on an io thread.
  auto sync = [&fd]() -> platform::FileResult<void> { return platform::sync_descriptor(fd.get()); };
  assert(install.pool != nullptr);
  // The lambda refers to fd in this coroutine's frame, which stays alive while the pool works
  // because the result is awaited here. Syncing before the caller's rename keeps a crash from
  // leaving the final name on a file whose data never reached the disk.
  if (auto synced = co_await install.pool->run(std::move(sync)); !synced) {
    co_return std::unexpected(proto::EngineError::io(synced.error()));
  }
  co_return sha.hex();
}

// Takes files and whole folders alike; a path that does not exist is no error.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Makes the new copy executable and swaps it in with one rename; the old copy is at `backup` (a
// hard link) until the caller removes it, so the helper is never missing in between.
proto::Result<void> put_in_place(const fs::path& fresh, const fs::path& target, const fs::path& backup) {
  // A backup left by an interrupted run would make the hard link below fail, as a link does not
  // replace an existing name.
  remove_quietly(backup);
  std::error_code ec;
  fs::create_hard_link(target, backup, ec);  // nothing to keep on a first installation
  // The mode is set first, so the final name never points at a file that cannot be run. The rename
  // is atomic but needs both paths on one file system, which is why the temporary files live in
  // the helpers folder too.
  if (::chmod(fresh.c_str(), 0755) != 0 || ::rename(fresh.c_str(), target.c_str()) != 0) {
    // Saved before the cleanup, which may overwrite errno. On this path the target was not
    // replaced, so the backup link is not needed.
    const auto error = last_error();
    remove_quietly(backup);
    return std::unexpected(proto::EngineError::io(error));
  }
  return {};
}

asio::awaitable<proto::Result<void>> unpack_and_place(const fs::path& archive, const fs::path& dir, std::string_view helper,
                                                      const fs::path& target, const fs::path& backup,
                                                      const CancellationToken& cancel) {
  // The work folder's name is fixed for each helper, so two runs for the same helper must not
  // overlap; the permits see to that.
  const auto work = dir / ("extract-" + std::string(helper) + ".tmp");
  auto found = co_await unpack_helper(archive, work, exe_file_name(helper), cancel);
  proto::Result<void> placed;
  if (!found) {
    placed = std::unexpected(std::move(found.error()));
  } else {
    placed = put_in_place(*found, target, backup);
  }
  // Cleanup waits until put_in_place has had its turn, and it happens after a failure too, so
  // neither the work folder nor the archive is left behind.
  remove_quietly(work);
  remove_quietly(archive);
  co_return placed;
}

// One permit for each lock: installs of the same helper queue up, while the extractor and ffmpeg
// can install side by side. Any other name shares the third lock.
struct InstallLocks {
  AsyncSemaphore extractor{1};
  AsyncSemaphore ffmpeg{1};
  AsyncSemaphore other{1};

  AsyncSemaphore& of(std::string_view helper) {
    if (helper == kExtractor) return extractor;
    if (helper == kFfmpeg) return ffmpeg;
    return other;
  }
};

InstallLocks& install_locks() {
  static InstallLocks locks;
  return locks;
}

bool is_archive(std::string_view asset) { return asset.ends_with(".zip") || asset.ends_with(".tar.xz"); }

}  // namespace

// Builds the asset and checksum addresses from `host`, which must bring its own scheme. The two
// tag paths differ: on GitHub "latest/download" leads to the newest release, while
// "download/latest" names a release whose tag is "latest". An unknown helper gives none, which
// install_helper reports as HelperMissing.
std::optional<HelperSource> helper_source(std::string_view helper, std::string_view host) {
  const auto release = [&](std::string_view repository, std::string_view tag_path, std::string_view file) {
    return std::string(host) + "/" + std::string(repository) + "/releases/" + std::string(tag_path) + "/" + std::string(file);
  };
  const auto source = [&](std::string_view repository, std::string_view tag_path, std::string asset, std::string sums) {
    return HelperSource{release(repository, tag_path, asset), asset, release(repository, tag_path, sums)};
  };
  if (helper == kExtractor) return source("yt-dlp/yt-dlp", "latest/download", "yt-dlp_linux", "SHA2-256SUMS");
  if (helper == kFfmpeg) {
    return source("BtbN/FFmpeg-Builds", "download/latest", "ffmpeg-master-latest-linux64-gpl.tar.xz", "checksums.sha256");
  }
  if (helper == kDeno) {
    const std::string asset = "deno-x86_64-unknown-linux-gnu.zip";
    return source("denoland/deno", "latest/download", asset, asset + ".sha256sum");
  }
  return std::nullopt;
}

std::vector<fs::path> list_files_recursive(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (const auto& entry : it) {
    std::error_code type_ec;
    // A link to a folder is listed as an entry and not entered, so a link that points back up
    // cannot make the recursion endless.
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      auto inner = list_files_recursive(entry.path());
      files.insert(files.end(), inner.begin(), inner.end());
    } else if (!type_ec) {
      files.push_back(entry.path());
    }
  }
  return files;
}

asio::awaitable<proto::Result<void>> install_helper(HelperInstall install, std::string helper) {
  auto source = helper_source(helper, install.host);
  if (!source) co_return std::unexpected(proto::EngineError::media(proto::MediaFailure::HelperMissing));
  if (!source->checksum_url) {
    // A source without a checksum file names its digest beside the asset's final address.
    auto response = co_await get(install, source->url);
    if (!response) co_return std::unexpected(std::move(response.error()));
    source->url = response->effective_url();
    source->checksum_url = source->url + ".sha256";
  }
  // The digest comes before the download, so when it cannot be had, no file or folder has been
  // touched.
  auto expected = co_await expected_digest(install, *source->checksum_url, source->asset);
  if (!expected) co_return std::unexpected(std::move(expected.error()));

  const auto dir = helpers_dir(install.data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories leaves the mode of an existing folder as it is, so owner-only access is set
  // again on each installation.
  if (ec || ::chmod(dir.c_str(), 0700) != 0) co_return std::unexpected(proto::EngineError::io(ec ? ec : last_error()));

  const auto download = dir / (source->asset + ".download");
  auto digest = co_await download_asset(install, source->url, download);
  if (!digest) {
    remove_quietly(download);
    co_return std::unexpected(std::move(digest.error()));
  }
  // Both digests are compared as text. On a mismatch the file is removed before it was ever made
  // executable or given the helper's name.
  if (*digest != *expected) {
    remove_quietly(download);
    log::warn(log_target::kHelpers, "helper download failed its SHA-256 check", {{"helper", helper}});
    co_return std::unexpected(proto::EngineError::media(proto::MediaFailure::ChecksumMismatch));
  }

  const auto target = dir / exe_file_name(helper);
  const auto backup = dir / (exe_file_name(helper) + ".old");
  proto::Result<void> placed;
  if (is_archive(source->asset)) {
    placed = co_await unpack_and_place(download, dir, helper, target, backup, install.cancel);
  } else {
    placed = put_in_place(download, target, backup);
  }
  if (!placed) co_return placed;
  // The old copy goes only once the new one is in place.
  remove_quietly(backup);
  // The result is dropped: a new copy that reports no version still counts as installed.
  co_await helper_version(install.data_dir, helper);
  log::info(log_target::kHelpers, "helper installed", {{"helper", helper}});
  co_return proto::Result<void>{};
}

// Installs even when the helper is already there, which is what an update needs; ensure_helper is
// the variant that stops at an existing copy.
asio::awaitable<proto::Result<void>> install_helper_locked(HelperInstall install, std::string helper) {
  // The permit is held until this coroutine ends, so it covers the whole installation.
  auto permit = co_await install_locks().of(helper).acquire(install.cancel);
  if (!permit) co_return std::unexpected(net::cancelled_error());
  co_return co_await install_helper(std::move(install), std::move(helper));
}

asio::awaitable<proto::Result<fs::path>> ensure_helper(HelperInstall install, std::string helper) {
  if (auto path = helper_path(install.data_dir, helper)) co_return std::move(*path);
  auto permit = co_await install_locks().of(helper).acquire(install.cancel);
  if (!permit) co_return std::unexpected(net::cancelled_error());
  // Another caller may have finished the same installation while this one waited for the permit;
  // without this second look it would be downloaded again.
  if (auto path = helper_path(install.data_dir, helper)) co_return std::move(*path);
  // Copied because `install` is moved away in the next step and the folder is needed once more
  // after it.
  const auto data_dir = install.data_dir;
  // Calls the version without a lock: install_helper_locked would wait for the single permit that
  // this coroutine already holds.
  auto installed = co_await install_helper(std::move(install), helper);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  if (auto path = helper_path(data_dir, helper)) co_return std::move(*path);
  co_return std::unexpected(proto::EngineError::media(proto::MediaFailure::HelperMissing));
}

// Setting the last report one second back lets the first one through at once for any interval up
// to a second. The timers are kept by reference and must outlive this object.
HelperProgress::HelperProgress(std::function<void(proto::Event)> emit, Timers& timers, std::string helper)
    : emit_(std::move(emit)), timers_(timers), helper_(std::move(helper)), last_(timers.now() - std::chrono::seconds(1)) {}

void HelperProgress::report(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  const auto now = timers_.now();
  {
    std::lock_guard lock(mutex_);
    const bool whole = total && *total == downloaded;
    // A report inside the interval is dropped, not queued; the next one carries the newer count
    // anyway. The report that reaches a known total always passes, so the display can finish at
    // 100 of 100. With no known total, the final count may be dropped.
    if (now - last_ < kHelperProgressInterval && !whole) return;
    last_ = now;
  }
  // Sent after the lock is released, so a slow receiver does not hold up other reports.
  emit_(proto::event::HelpersProgress{helper_, downloaded, total});
}

HelperProgressFn HelperProgress::function(std::shared_ptr<HelperProgress> reporter) {
  // The callback owns a share of the reporter, which therefore lives as long as any copy of the
  // callback.
  return [reporter = std::move(reporter)](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    reporter->report(downloaded, total);
  };
}

}  // namespace orvane::core
