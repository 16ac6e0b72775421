#pragma once
// The manager's long-lived and per-download tasks, each started by the manager itself.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "core/transfer/job.hpp"
#include "proto/records.hpp"

namespace orvane::core {

class ManagerCore;
class TorrentService;

// The per-download task: runs the transfer, hands its outcome over, leaves the running table and
// wakes the dispatcher.
boost::asio::awaitable<void> run_download_task(std::shared_ptr<ManagerCore> manager, std::string id, DownloadJob job,
                                               CancellationToken cancel, std::shared_ptr<TaskProgress> progress);
// Checksum, antivirus, "completed", then the post-download command; for a file in "verifying".
boost::asio::awaitable<void> run_post_processing(std::shared_ptr<ManagerCore> manager, std::string id,
                                                 std::filesystem::path path);
// What follows "completed": extraction and the post-download command, each a task of its own.
void run_after_completion(const std::shared_ptr<ManagerCore>& manager, const std::string& id,
                          const std::filesystem::path& path);
boost::asio::awaitable<void> run_speed_loop(std::shared_ptr<ManagerCore> manager);
// Takes the waiting probes after adds one by one: the probe (HTTP downloads without a body), the
// placement of the name, category and folder (only while still pending or probing), then the
// placement itself.
boost::asio::awaitable<void> run_probe_worker(std::shared_ptr<ManagerCore> manager);
// After a removal: forgets the stored secrets; with `delete_files` waits for the transfer to go,
// then trashes a finished file or deletes the work files.
boost::asio::awaitable<void> remove_files_task(std::shared_ptr<ManagerCore> manager, proto::Download download,
                                               bool delete_files, bool had_secrets);
// After the removal of a torrent download: its torrent out of the session, its side files gone and,
// with `delete_files`, its output in the trash.
boost::asio::awaitable<void> remove_torrent_task(std::shared_ptr<TorrentService> torrents, std::string url,
                                                 bool delete_files);
boost::asio::awaitable<void> run_dispatcher_loop(std::shared_ptr<ManagerCore> manager);
// The metered flag, asked in the pool; only while `speed.pause_on_metered` is on, nothing reads it
// otherwise and the system's monitor is not to be woken for nothing.
boost::asio::awaitable<void> check_metered(std::shared_ptr<ManagerCore> manager);
// The chosen adapter's address, looked up in the pool; the client follows when it changed.
boost::asio::awaitable<void> follow_adapter(std::shared_ptr<ManagerCore> manager, std::string adapter);
// Starts the downloads that failed offline in the last 24 h and whose host resolves again.
boost::asio::awaitable<void> run_network_watch(std::shared_ptr<ManagerCore> manager);
// Waits the action's delay unless `cancel` fires, then quits, runs the command or the power action.
boost::asio::awaitable<void> run_end_of_queue_action(std::shared_ptr<ManagerCore> manager, std::string action,
                                                     std::optional<std::string> command, CancellationToken cancel);


}  // namespace orvane::core
