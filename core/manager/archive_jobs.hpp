#pragma once
// Archive extraction as the manager runs it: in the background, on request ("archive.extract") or
// after a download completes with `archive.extract` on. The outcome goes out as
// "archive.extracted" and a log line; the download itself never changes.

#include <filesystem>
#include <memory>
#include <string>

#include "async/asio.hpp"

namespace orvane::core {

class Manager;
class ManagerCore;

// One extraction of download `id`'s file: the event, the log line and, with
// `archive.delete_after`, the archive moved to the Trash. Start it as a task of its own.
boost::asio::awaitable<void> run_archive_job(std::shared_ptr<Manager> manager, std::string id,
                                             std::filesystem::path archive);

// The after-completion step: starts `run_archive_job` when `archive.extract` is on and `path` is an
// extractable archive; never waits for it.
void start_extraction_after_completion(const std::shared_ptr<ManagerCore>& manager, const std::string& id,
                                       const std::filesystem::path& path);

}  // namespace orvane::core
