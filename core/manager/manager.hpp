#pragma once
// The engine as the method handlers and the daemon see it: the operations they call. How it is
// put together (the database, the settings store, the running table, the queue bookkeeping, the
// limiters, ...) lives in parts.hpp, which only core/manager includes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/blocking.hpp"
#include "async/broadcast.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "core/categories/categories.hpp"
#include "core/db/database.hpp"
#include "core/db/downloads.hpp"
#include "core/net/http_client.hpp"
#include "core/settings/policy.hpp"
#include "core/settings/store.hpp"
#include "core/torrent/service.hpp"
#include "core/transfer/job.hpp"
#include "platform/credentials/credentials.hpp"
#include "platform/net_counters.hpp"
#include "platform/power.hpp"
#include "proto/add_params.hpp"
#include "proto/download_params.hpp"
#include "proto/events.hpp"
#include "proto/grabber_records.hpp"
#include "proto/media_options.hpp"
#include "proto/queue_params.hpp"

namespace orvane::core {

inline constexpr std::size_t kEventCapacity = 1024;

using EventChannel = BroadcastChannel<proto::Event>;

// What the engine is built with: services its owner shares with it or tests replace.
struct ManagerSeams {
  std::shared_ptr<TransferRunner> runner;  // none: transfers fail as not available
  std::shared_ptr<Timers> timers;          // none: the steady clock
  std::shared_ptr<platform::PowerBackend> power;         // none: power management does nothing
  std::shared_ptr<platform::InterfaceCounters> counters;  // none: /sys/class/net
  std::optional<Timers::Clock::duration> action_delay;   // none: 60 s before an end-of-queue action
  std::shared_ptr<TorrentService> torrents;              // none: torrents and Metalink are not available
  std::function<bool()> metered_link;                    // none: the system's answer; blocks, runs in the pool
  std::shared_ptr<EventChannel> events;                  // none: a channel of its own
  // Cancelled when the engine is to stop; its owner keeps a copy to end its own loops with it.
  CancellationToken shutdown;
};

class Manager {
 public:
  // The database is migrated already; `locks` are fixed for the process.
  static std::shared_ptr<Manager> create(boost::asio::any_io_executor executor, std::filesystem::path data_dir,
                                         Database db, const PolicyLocks& locks,
                                         std::unique_ptr<platform::CredentialStore> credentials,
                                         ManagerSeams seams = {});
  virtual ~Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Once, after `create`: interrupted downloads started again or paused, then the loops. A
  // download that cannot be started is marked failed and the rest go on.
  virtual proto::Result<void> start_up() = 0;
  // Marks the engine as stopping, cancels every running transfer, waits until none runs and the
  // loops' pool jobs are done (at most 5 s) and then cancels the shutdown token.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // Joins the blocking pool; its last jobs post into the io_context, which must still run them.
  void finish_blocking_work() { pool_->finish(); }

  virtual std::filesystem::path data_dir() const = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
  virtual std::int64_t unix_seconds() const = 0;

  // Runs `job` in the blocking pool: its value (`in_pool`), or what it threw as an error
  // (`try_in_pool`); `post_in_pool` awaits nothing.
  template <class F>
  auto in_pool(F job) { return pool_->run(std::move(job)); }
  template <class F>
  auto try_in_pool(F job) { return pool_->try_run(std::move(job)); }
  void post_in_pool(std::function<void()> job);
  virtual std::vector<std::string> locked_settings() const = 0;
  // Read and stored in the blocking pool (the store may reach the credential store, a D-Bus call).
  // A store is all or nothing; what it changed takes effect and is announced in one
  // "settings.changed". Each gives the entries it read or stored.
  virtual boost::asio::awaitable<proto::Result<proto::SettingsMap>> read_settings(
      std::optional<std::vector<std::string>> keys) = 0;
  virtual boost::asio::awaitable<proto::Result<proto::SettingsMap>> store_settings(proto::SettingsMap values) = 0;
  virtual boost::asio::awaitable<proto::Result<proto::SettingsMap>> store_global_speed_limit(std::uint64_t bytes) = 0;

  // Sends one event to every listener; nobody listening is fine.
  virtual void emit(proto::Event event) = 0;
  virtual EventChannel::Receiver subscribe_events() = 0;
  // Starts `task` with nobody awaiting it; an exception it lets out is logged.
  virtual void spawn_task(boost::asio::awaitable<void> task, std::string_view name) = 0;

  // ---- downloads ----
  // A download with the live progress of its running transfer laid over.
  virtual proto::Result<proto::Download> get_download(std::string_view id) = 0;
  virtual proto::Result<proto::ListResult> list_downloads(const ListParams& params) = 0;
  // Bytes done and connections of a running transfer; none when it does not run.
  virtual std::optional<std::pair<std::uint64_t, std::uint32_t>> live_stats(const std::string& id) const = 0;
  // Adds one download as "pending" and starts its probe task; gives the new id.
  virtual boost::asio::awaitable<proto::Result<std::string>> add(proto::AddParams params,
                                                                 std::optional<proto::MediaOptions> media) = 0;
  virtual boost::asio::awaitable<proto::Result<std::string>> add_without_media_options(proto::AddParams params) = 0;
  // The first refused item ends the batch: the downloads before it stay, their ids beside its error.
  struct AddedBatch {
    std::vector<std::string> ids;
    std::optional<proto::EngineError> error;
  };
  virtual boost::asio::awaitable<AddedBatch> add_many(std::vector<proto::AddParams> items) = 0;
  // The requests a plugin makes of one (the request alone when none serves it).
  virtual boost::asio::awaitable<proto::Result<std::vector<proto::AddParams>>> resolve_by_plugins(
      proto::AddParams request) = 0;
  // A probe of `candidates` that adds nothing.
  virtual boost::asio::awaitable<proto::Result<MirrorProbe>> probe_addresses(net::SharedHttpClient client,
                                                                             std::vector<std::string> candidates,
                                                                             HeaderMap headers) = 0;
  // The body of a GET of `url` through the shared client: a 2xx answer only, at most `max_bytes`.
  virtual boost::asio::awaitable<proto::Result<std::string>> fetch_body(std::string url, std::size_t max_bytes) = 0;
  // The folder of a new download of that category.
  virtual proto::Result<std::string> target_dir(std::int64_t category_id) = 0;
  virtual proto::Result<void> pause(const std::vector<std::string>& ids) = 0;
  virtual proto::Result<void> enqueue(const std::vector<std::string>& ids) = 0;
  virtual proto::Result<void> resume(const std::vector<std::string>& ids) = 0;
  virtual proto::Result<void> restart(const std::vector<std::string>& ids) = 0;
  virtual proto::Result<void> remove(const std::vector<std::string>& ids, bool delete_files) = 0;
  virtual proto::Result<void> update(const proto::UpdateParams& params) = 0;
  virtual proto::Result<void> refresh_link(const std::string& id, const std::string& new_url,
                                           const std::optional<std::string>& cookies) = 0;
  virtual proto::Result<std::vector<proto::SegmentProgress>> segments(const std::string& id) = 0;
  // Stores a finished check of the download's file and announces the row.
  virtual proto::Result<void> store_checksum(const std::string& id, const StoredChecksum& checksum, bool matched) = 0;

  // ---- categories and grabber projects; a category change is announced with the whole list ----
  virtual proto::Result<std::vector<proto::Category>> categories() = 0;
  virtual proto::Result<std::int64_t> save_category(const proto::CategorySaveParams& params, CategorySave mode) = 0;
  virtual proto::Result<void> delete_category(std::int64_t id) = 0;
  // The category the rules give a new download of `url` named `filename`.
  virtual proto::Result<std::int64_t> category_for(const std::string& url, const std::string& filename) = 0;
  virtual proto::Result<std::vector<proto::GrabberProject>> grabber_projects() = 0;
  virtual proto::Result<std::int64_t> save_grabber_project(const proto::GrabberProjectSaveParams& params) = 0;
  virtual proto::Result<void> delete_grabber_project(std::int64_t id) = 0;

  // ---- torrents and Metalink ----
  // Without the subsystem the methods that need it are unknown; the others do nothing.
  virtual bool has_torrents() const = 0;
  virtual boost::asio::awaitable<json::Value> torrent_status(const proto::Download& download) = 0;
  virtual boost::asio::awaitable<void> stop_torrent(std::string url) = 0;
  virtual proto::Result<void> check_torrent_files(const std::string& url, const std::vector<std::uint64_t>& files) = 0;
  virtual boost::asio::awaitable<proto::Result<void>> set_torrent_files(std::string url,
                                                                        std::vector<std::uint64_t> files) = 0;
  // Stores the files chosen of a download's torrent.
  virtual proto::Result<void> store_torrent_files(const std::string& id, const std::string& files) = 0;
  virtual proto::Result<std::vector<MetalinkFile>> metalink_files(std::string_view document) const = 0;

  // ---- queues and schedules ----
  virtual proto::Result<std::vector<proto::Queue>> queues() = 0;
  virtual proto::Result<void> start_queue(std::int64_t id) = 0;
  // Its running downloads end as "queued"; never fails, needs no existing queue.
  virtual void stop_queue(std::int64_t id) = 0;
  virtual proto::Result<std::int64_t> create_queue(std::string_view name) = 0;
  virtual proto::Result<void> update_queue(const proto::QueueUpdateParams& params) = 0;
  virtual proto::Result<void> delete_queue(std::int64_t id) = 0;
  // Puts `ids` at `position` of the queue's unfinished downloads and renumbers them all.
  virtual proto::Result<void> move_downloads(const std::vector<std::string>& ids, std::int64_t queue_id,
                                             std::uint32_t position) = 0;
  virtual proto::Result<std::optional<proto::Schedule>> schedule(std::int64_t queue_id) = 0;
  virtual proto::Result<void> set_schedule(const proto::Schedule& schedule) = 0;
  // Stops the waiting end-of-queue action, if any.
  virtual void cancel_pending_action() = 0;

  // ---- maintenance ----
  virtual proto::Result<std::vector<proto::OrphanFile>> list_orphan_files() = 0;
  // Deletes those of `paths` that are orphans now; nothing else. The number deleted.
  virtual proto::Result<std::uint64_t> clean_orphans(const std::vector<std::string>& paths) = 0;

  // The time of the last "system.uiReady", none before the first.
  virtual std::optional<std::int64_t> ui_ready_at() const = 0;
  virtual void mark_ui_ready() = 0;

 protected:
  Manager() = default;
  // Set by the engine as it is built; the templates above reach it.
  BlockingPool* pool_ = nullptr;
};

}  // namespace orvane::core
