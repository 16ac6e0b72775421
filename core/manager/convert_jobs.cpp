/*
 * Runs the conversion of one finished download in the background. run_conversion awaits convert,
 * which checks the source, gets ffmpeg, probes the file for its duration and hands the passes to
 * the conversion runner; finish then stores the result and sends the events. A process-wide set of
 * ids marks the conversions under way. The caller claims the id before it starts the job, and the
 * job gives it back on success, error and exception.
 */
#include "core/manager/convert_jobs.hpp"

#include <mutex>
#include <set>

#include "core/db/downloads.hpp"
#include "core/helpers/install.hpp"
#include "core/helpers/locate.hpp"
#include "core/helpers/updates.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/helper_host.hpp"
#include "core/manager/parts.hpp"
#include "core/media/convert.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// `ids` is read and changed under `mutex`, so two claims at the same moment cannot both succeed.
struct Converting {
  std::mutex mutex;
  std::set<std::string> ids;
};

// A function-local static: built on first use, with thread-safe initialization.
Converting& converting_downloads() {
  static Converting set;
  return set;
}

// ffmpeg's path, installed first when missing; an installation here sends no progress events.
asio::awaitable<proto::Result<fs::path>> conversion_ffmpeg(const std::shared_ptr<ManagerCore>& manager) {
  auto host = fresh_helper_host(manager);
  auto install = helper_install(host, kFfmpeg);
  install.progress = [](std::uint64_t, std::optional<std::uint64_t>) {};
  co_return co_await ensure_helper(std::move(install), std::string(kFfmpeg));
}

asio::awaitable<proto::Result<fs::path>> convert(const std::shared_ptr<ManagerCore>& manager, const proto::Download& d,
                                                 const std::string& target) {
  const auto source = fs::path(d.dir) / d.filename;
  std::error_code ec;
  // The row can outlive its file, so this comes before ffmpeg is looked for or installed. With the
  // error_code overload a filesystem error counts as not found instead of throwing.
  if (!fs::is_regular_file(source, ec)) co_return std::unexpected(proto::EngineError::not_found(d.filename));
  auto ffmpeg = co_await conversion_ffmpeg(manager);
  if (!ffmpeg) co_return std::unexpected(std::move(ffmpeg.error()));
  // ffmpeg given no output ends with an error status; the probe text is what counts.
  auto probe = co_await run_helper(*ffmpeg, probe_args(source), kConversionProbeLimit);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  const double duration = probe_duration(probe->err);
  // When the size is unknown, the bytes downloaded serve as the scale of the progress events.
  const std::uint64_t total = d.size.value_or(d.downloaded);
  // The passes get the source name without its extension ("clip.mkv" gives "clip") and the probe
  // text. The engine's shutdown token cancels the run.
  ConversionRun run{.ffmpeg = *ffmpeg,
                    .source = source,
                    .dir = d.dir,
                    .passes = conversion_passes(target, source.stem().string(), probe->err),
                    .cancel = manager->shutdown_token()};
  // Progress is a share of the duration, so without one no progress events are sent. The callback
  // captures by value, a share of the manager included, and so depends on no local of this
  // coroutine.
  if (duration > 0) {
    run.on_progress = [manager, id = d.id, duration, total](double micros) {
      manager->emit(proto::event::DownloadProgress{
          .id = id, .downloaded = progress_bytes(micros, duration, total), .size = total, .speed = 0, .eta = std::nullopt, .connections = 0});
    };
  }
  co_return co_await run_conversion_passes(std::move(run));
}

void finish(ManagerCore& m, const proto::Download& d, const proto::Result<fs::path>& output) {
  // Released before the events go out, so whoever answers MediaConverted with a new request finds
  // the id free.
  release_conversion(d.id);
  if (!output) {
    m.emit_download_updated(d.id);
    log::warn(log_target::kMedia, "conversion failed", {{"download", d.id}, {"error", output.error().display()}});
    m.emit(proto::event::MediaConverted{.id = d.id, .ok = false, .error = output.error().code()});
    return;
  }
  const auto name = output->filename().string();
  std::error_code ec;
  const auto length = fs::file_size(*output, ec);
  // A size that cannot be read is stored as 0; the conversion still counts as done.
  const auto size = ec ? std::int64_t{0} : static_cast<std::int64_t>(length);
  // The file is there whatever the row says; a failed store leaves the row on the source.
  (void)m.with_database([&](Database& db) { return store_converted_file(db, d.id, name, size); });
  log::info(log_target::kMedia, "converted", {{"download", d.id}, {"file", name}, {"kept", d.filename}});
  m.emit_download_updated(d.id);
  m.emit(proto::event::MediaConverted{.id = d.id, .ok = true, .error = std::nullopt});
}

}  // namespace

bool claim_conversion(const std::string& id) {
  auto& set = converting_downloads();
  std::lock_guard lock(set.mutex);
  // insert tells whether the id was new, which makes the check and the claim one step under the
  // lock.
  return set.ids.insert(id).second;
}

void release_conversion(const std::string& id) {
  auto& set = converting_downloads();
  std::lock_guard lock(set.mutex);
  set.ids.erase(id);
}

asio::awaitable<void> run_conversion(std::shared_ptr<Manager> engine, proto::Download download, std::string target) {
  const auto manager = ManagerCore::of(engine);
  // Starts as an error, so it cannot read as a success before convert has assigned it.
  proto::Result<fs::path> output = std::unexpected(proto::EngineError::media(proto::MediaFailure::MuxFailed));
  try {
    output = co_await convert(manager, download, target);
  } catch (...) {
    // The claim must go, or the download could never be converted again.
    release_conversion(download.id);
    throw;
  }
  // Outside the try block because finish releases the claim itself, as its first step.
  finish(*manager, download, output);
}

}  // namespace orvane::core
