/*
 * Extracts a download's archive in a coroutine task and reports the outcome to the log and as an
 * ArchiveExtracted event. start_extraction_after_completion decides whether to spawn the task, and
 * run_archive_job does the work, handing m.blocking() to the extraction.
 */
#include "core/manager/archive_jobs.hpp"

#include "core/archive/extract.hpp"
#include "core/archive/names.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/parts.hpp"
#include "platform/trash.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void move_archive_to_trash(const fs::path& archive) {
  if (auto moved = platform::move_to_trash(archive); !moved) {
    log::warn(log_target::kArchive, "could not move the archive to the bin", {{"error", moved.error()}});
  }
}

}  // namespace

// The id and path are taken by value because the coroutine outlives the call that creates it;
// references could dangle once it suspends.
asio::awaitable<void> run_archive_job(std::shared_ptr<Manager> engine, std::string id, fs::path archive) {
  const auto manager = ManagerCore::of(engine);
  auto& m = *manager;
  auto folder = co_await extract_archive(m.blocking(), archive);
  if (!folder) {
    const auto error = folder.error().display();
    log::warn(log_target::kArchive, "archive not extracted", {{"download", id}, {"error", error}});
    m.emit(proto::event::ArchiveExtracted{.id = id, .ok = false, .dir = std::nullopt, .error = error});
    co_return;
  }
  const auto dir = folder->string();
  log::info(log_target::kArchive, "archive extracted", {{"download", id}, {"folder", dir}});
  // Reached only after a successful extraction, so a failed one keeps its archive. If the move
  // fails, that is just logged and the event still reports ok.
  if (m.setting(keys::kArchiveDeleteAfter)) move_archive_to_trash(archive);
  m.emit(proto::event::ArchiveExtracted{.id = id, .ok = true, .dir = dir, .error = std::nullopt});
}

void start_extraction_after_completion(const std::shared_ptr<ManagerCore>& manager, const std::string& id,
                                       const fs::path& path) {
  if (!manager->setting(keys::kArchiveExtract) || !is_extractable_archive(path.string())) return;
  manager->spawn_task(run_archive_job(manager, id, path), "archive extraction");
}

}  // namespace orvane::core
