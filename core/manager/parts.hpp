#pragma once
// The engine behind the operations of manager.hpp, for core/manager's own files (and the tests'
// view) only: owns the state every request and loop shares: the database and settings, the
// event channel, the blocking pool and the shutdown token, and the components that keep the rest:
// the running-transfer table (running.hpp), the queue bookkeeping (queue_book.hpp), the secret
// cache (secret_cache.hpp), the limiters (limiters.hpp) and the name reservations (names.hpp).

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/manager/manager.hpp"
#include "async/blocking.hpp"
#include "async/broadcast.hpp"
#include "async/cancel.hpp"
#include "async/semaphore.hpp"
#include "async/timers.hpp"
#include "async/waiters.hpp"
#include "core/db/database.hpp"
#include "core/db/downloads.hpp"
#include "core/limiter/limiter.hpp"
#include "core/manager/fresh_probes.hpp"
#include "core/manager/limiters.hpp"
#include "core/manager/names.hpp"
#include "core/manager/queue_book.hpp"
#include "core/manager/running.hpp"
#include "core/manager/secret_cache.hpp"
#include "core/manager/smart_speed.hpp"
#include "core/transfer/job.hpp"
#include "core/net/http_client.hpp"
#include "core/quota/quota.hpp"
#include "core/settings/policy.hpp"
#include "core/power/power.hpp"
#include "core/settings/store.hpp"
#include "core/torrent/service.hpp"
#include "platform/credentials/credentials.hpp"
#include "platform/net_counters.hpp"
#include "platform/power.hpp"
#include "proto/add_params.hpp"
#include "proto/download_params.hpp"
#include "proto/events.hpp"
#include "proto/media_options.hpp"
#include "proto/queue_params.hpp"

namespace orvane::core {

inline constexpr std::size_t kDefaultConnectionPermits = 64;

// What a download's detached task owns, and so what its failure must put right.
enum class DownloadTask : std::uint8_t {
  Probe,     // "pending" and "probing"
  Transfer,  // its running entry and the state of the run
  Checks,    // "verifying"
};

// The addresses a transfer of one download uses: the stored ones with their passwords put back.
struct TransferAddresses {
  std::string url;
  std::vector<std::string> mirrors;
};

// An error pair stored with a state: (code, message).
using StateError = std::pair<std::string, std::string>;

class ManagerCore final : public Manager, public std::enable_shared_from_this<ManagerCore> {
 public:
  // `locks` are fixed for the process; the database is migrated already. Use `create`, which also
  // sets the limiters' rates.
  ManagerCore(boost::asio::any_io_executor executor, std::filesystem::path data_dir, Database db,
              const PolicyLocks& locks, std::unique_ptr<platform::CredentialStore> credentials, ManagerSeams seams = {});

  // The engine behind the face the handlers get; every Manager is one.
  static ManagerCore& of(Manager& manager) { return static_cast<ManagerCore&>(manager); }
  static std::shared_ptr<ManagerCore> of(const std::shared_ptr<Manager>& manager) {
    return std::static_pointer_cast<ManagerCore>(manager);
  }

  // Once, after `create`: the locked main-queue concurrency, interrupted downloads started again or
  // paused (those left verifying run their checks again), then the loops. A download that cannot
  // be started is marked failed and the rest go on.
  proto::Result<void> start_up() override;

  std::filesystem::path data_dir() const override { return data_dir_; }
  const std::filesystem::path& data_folder() const { return data_dir_; }
  boost::asio::any_io_executor executor() const override { return executor_; }
  BlockingPool& blocking() { return blocking_; }
  Timers& timers() { return *timers_; }
  std::int64_t unix_seconds() const override { return timers_->unix_seconds(); }

  // Runs `f` with the database while holding its lock: one statement or a short sequence, never a
  // wait.
  template <class F>
  decltype(auto) with_database(F&& f) {
    std::lock_guard lock(db_mutex_);
    return std::forward<F>(f)(db_);
  }

  SettingsStore& settings() { return settings_; }
  std::vector<std::string> locked_settings() const override { return settings_.locked_settings(); }
  // One effective setting, read by its key (see `SettingReader`).
  template <class Value>
  Value setting(SettingKey<Value> key) const { return settings_.get(key); }
  std::optional<std::string> setting_if_set(TextKey key) const { return settings_.get_if_set(key); }
  // Stores the values (all or nothing) on the caller's thread, then announces them in one
  // "settings.changed"; the handlers store through `store_settings`, in the pool.
  proto::Result<proto::SettingsMap> set_settings(const proto::SettingsMap& values);
  // The follow-up of a successful store, for callers that stored through `settings()` directly:
  // applies the effects of the settings whose value changed, then announces the entries.
  void settings_stored(const proto::SettingsMap& stored);
  boost::asio::awaitable<proto::Result<proto::SettingsMap>> read_settings(
      std::optional<std::vector<std::string>> keys) override;
  boost::asio::awaitable<proto::Result<proto::SettingsMap>> store_settings(proto::SettingsMap values) override;
  boost::asio::awaitable<proto::Result<proto::SettingsMap>> store_global_speed_limit(std::uint64_t bytes) override;
  // Brings each part of the engine named by `effects` (`SettingEffect` bits) up to the settings.
  void apply_setting_effects(std::uint8_t effects);

  // The shared HTTP client of the current network settings; a holder keeps the one it got.
  net::SharedHttpClient http_client() const;
  // The body of a GET of `url` through the shared client: a 2xx answer only, at most `max_bytes`.
  boost::asio::awaitable<proto::Result<std::string>> fetch_body(std::string url, std::size_t max_bytes) override;
  // The client of one download: the shared one, or one for the download's own proxy.
  net::SharedHttpClient client_for(const std::optional<std::string>& proxy);
  // Builds the client anew from the stored settings (network settings changed, the interface's
  // address changed).
  void rebuild_http_client();

  // Sends one event to every listener; nobody listening is fine.
  void emit(proto::Event event) override;
  EventChannel& events() { return *events_; }
  EventChannel::Receiver subscribe_events() override { return events_->subscribe(); }
  // "download.updated" with the download as it reads now; nothing when it cannot be read.
  void emit_download_updated(const std::string& id);
  // The same for the row a write just gave back, with live progress laid over it.
  void emit_written(proto::Download download);

  // A download with the live progress of its running transfer laid over.
  proto::Result<proto::Download> get_download(std::string_view id) override;
  // A filtered page of downloads, each with its live progress.
  proto::Result<proto::ListResult> list_downloads(const ListParams& params) override;
  // The transfers, for the manager's own tasks.
  TransferRunner& runner() { return *runner_; }
  // A probe of `candidates` that adds nothing.
  boost::asio::awaitable<proto::Result<MirrorProbe>> probe_addresses(net::SharedHttpClient client,
                                                                     std::vector<std::string> candidates,
                                                                     HeaderMap headers) override;

  // ---- torrents and Metalink (torrent_ops.cpp) ----
  // Without the subsystem the methods that need it are unknown; the others do nothing.
  bool has_torrents() const override;
  // Needs `has_torrents`.
  boost::asio::awaitable<json::Value> torrent_status(const proto::Download& download) override;
  boost::asio::awaitable<void> stop_torrent(std::string url) override;
  proto::Result<void> check_torrent_files(const std::string& url, const std::vector<std::uint64_t>& files) override;
  boost::asio::awaitable<proto::Result<void>> set_torrent_files(std::string url, std::vector<std::uint64_t> files) override;
  // Needs `has_torrents`.
  proto::Result<std::vector<MetalinkFile>> metalink_files(std::string_view document) const override;
  // The torrent settings read into the subsystem's configuration.
  void apply_torrent_settings();

  // ---- states (stored first, then announced) ----
  proto::Result<void> set_state(const std::string& id, proto::DownloadState state,
                                std::optional<StateError> error = std::nullopt);
  // Like `set_state`, but only while the row is still in `expected`; false when it was not.
  proto::Result<bool> set_state_if(const std::string& id, proto::DownloadState expected, proto::DownloadState state,
                                   std::optional<StateError> error = std::nullopt);
  proto::Result<void> fail_download(const std::string& id, const proto::EngineError& error);

  // ---- starting and finishing ----
  // Starts the download now, outside any queue limit; nothing when it already runs.
  proto::Result<void> start(const std::string& id);
  // The same with the row just read or written, which saves reading it again.
  proto::Result<void> start(proto::Download download);
  // Starts a download right after its probe: the facts, the start's stamp and "downloading" go in
  // one commit. `Gone` when the row is no longer "pending" or "probing"; `Busy` when an earlier
  // transfer still winds down (nothing written: store the facts and start it as usual).
  enum class ProbedStart { Started, Gone, Busy };
  proto::Result<ProbedStart> start_probed(const proto::Download& download, const ProbeFacts& facts);
  // The outcome of a run; called by the download's task while its entry is still in `running`.
  void handle_result(const std::string& id, const proto::Result<RunOutcome>& outcome, TaskProgress& progress);

  HeaderMap request_headers(const proto::Download& download);
  // The readers of the headers and addresses over columns and settings read already.
  HeaderMap request_headers(const proto::Download& download, const std::optional<std::string>& stored,
                            const SettingReader& s);
  TransferAddresses transfer_addresses(const std::string& id, StoredAddresses stored);
  std::optional<std::vector<std::uint64_t>> torrent_files(const std::string& id);
  std::shared_ptr<AsyncSemaphore> connection_semaphore();
  std::uint64_t default_connections() const;
  std::optional<std::uint64_t> host_connection_override(std::string_view host) const;

  // ---- adding (add.cpp, probe_task.cpp) ----
  // Adds one download as "pending" and starts its probe task; gives the new id. Every check runs
  // before anything is stored. The media choices are stored as their JSON text.
  boost::asio::awaitable<proto::Result<std::string>> add(proto::AddParams params,
                                                         std::optional<proto::MediaOptions> media) override;
  boost::asio::awaitable<proto::Result<std::string>> add_without_media_options(proto::AddParams params) override;
  // Adds the items in order as `add` does, their rows in one transaction. The first refused item
  // ends the batch: the downloads before it stay, their ids beside its error.
  boost::asio::awaitable<AddedBatch> add_many(std::vector<proto::AddParams> items) override;
  // The requests a plugin makes of one (the request alone when none serves it).
  boost::asio::awaitable<proto::Result<std::vector<proto::AddParams>>> resolve_by_plugins(proto::AddParams request) override;
  // The folder of a new download of that category.
  proto::Result<std::string> target_dir(std::int64_t category_id) override;
  std::string target_dir_among(const std::vector<proto::Category>& categories, std::int64_t category_id);
  // Starts, queues or pauses (and asks about) a download whose facts are known.
  void place_after_probe(const std::string& id, AddPlacement placement, WrittenRow current = std::nullopt);
  // Queues the probe after an add; a few workers take the queue in order.
  void queue_probe(WaitingProbe probe);
  // Queues it again once `wait` has passed, unless the download is gone by then.
  void retry_probe_after(WaitingProbe probe, std::chrono::seconds wait);
  // A probe task that threw: the download, if still pending or probing, fails.
  void probe_task_failed(const std::string& id, const std::string& text) {
    download_task_failed(id, DownloadTask::Probe, text, nullptr);
  }
  // The download's own proxy with its password put back; none without one.
  std::optional<std::string> download_proxy(const std::string& id);
  // From the column as stored.
  std::optional<std::string> download_proxy(const std::string& id, std::optional<std::string> stored);
  // The download's address and mirrors for its transfer, with their passwords. Rows stored before
  // passwords were hidden carry them in place and work as they are.
  TransferAddresses transfer_addresses(const std::string& id);

  // ---- control (control.cpp) ----
  proto::Result<void> pause(const std::vector<std::string>& ids) override;
  proto::Result<void> enqueue(const std::vector<std::string>& ids) override;
  proto::Result<void> resume(const std::vector<std::string>& ids) override;
  proto::Result<void> remove(const std::vector<std::string>& ids, bool delete_files) override;
  proto::Result<void> update(const proto::UpdateParams& params) override;
  proto::Result<void> restart(const std::vector<std::string>& ids) override;
  proto::Result<void> refresh_link(const std::string& id, const std::string& new_url,
                                   const std::optional<std::string>& cookies) override;
  proto::Result<std::vector<proto::SegmentProgress>> segments(const std::string& id) override;
  // The work folder of a download: `download.temp_dir` when set, else its own folder.
  std::filesystem::path work_dir(const proto::Download& download);
  // Deletes the part and resume state files of the download; failures are passed over.
  void remove_temp_files(const proto::Download& download);

  // The request secrets of downloads (secret_cache.hpp).
  SecretCache& secrets() { return secrets_; }
  // The credential store itself, for the secrets kept outside the cache (site and proxy passwords).
  platform::CredentialStore& credentials() { return *credentials_; }

  // ---- name reservations (names.hpp) ----
  // Reserves for download `id` the first free name for `wanted` in `dir` (see NameReservations):
  // the names of other unfinished downloads are read from the database first, the disk is looked
  // at without its lock. The caller stores the name when it differs. A start or a probe
  // (`first_claim`) yields only to the stored names of downloads added before it; a rename to all.
  proto::Result<std::string> claim_name(const std::string& id, const std::string& dir, const std::string& wanted,
                                        bool replace_final, bool first_claim = true);
  // The download's reservation ends: it completed or was removed.
  void release_names(const std::string& id);

  // ---- limiters ----
  const std::shared_ptr<Limiter>& global_limiter() const { return limiters_.global(); }
  // The queue's limiter, made (unlimited) on first use.
  std::shared_ptr<Limiter> queue_limiter(std::int64_t queue_id) { return limiters_.queue(queue_id); }
  // The global rate from the speed schedule or `speed.global_limit`.
  void apply_speed_limit();

  // ---- queue bookkeeping read by starts and results ----
  QueueBook& queue_book() { return book_; }
  // The probe's facts for the start that follows it at once.
  FreshProbes& fresh_probes() { return fresh_probes_; }

  // ---- queues ----
  // Every queue in ascending id, `running` from the started set.
  proto::Result<std::vector<proto::Queue>> queues() override;
  proto::Result<std::int64_t> main_queue_id();
  proto::Result<void> start_queue(std::int64_t id) override;
  // Its running downloads end as "queued"; never fails, needs no existing queue.
  void stop_queue(std::int64_t id) override;
  proto::Result<std::int64_t> create_queue(std::string_view name) override;
  proto::Result<void> update_queue(const proto::QueueUpdateParams& params) override;
  proto::Result<void> delete_queue(std::int64_t id) override;
  // Puts `ids` at `position` of the queue's unfinished downloads and renumbers them all.
  proto::Result<void> move_downloads(const std::vector<std::string>& ids, std::int64_t queue_id, std::uint32_t position) override;
  void emit_queues_changed();
  // One dispatcher pass over the started queues: start what fits, finish what ran dry.
  proto::Result<void> pump_queues();

  // ---- schedules ----
  proto::Result<std::optional<proto::Schedule>> schedule(std::int64_t queue_id) override;
  // Replaces the queue's schedule (one transaction).
  proto::Result<void> set_schedule(const proto::Schedule& schedule) override;
  // The minute tick: arms the wake timer and fires the edges of this minute once.
  proto::Result<void> check_schedules();

  // ---- end-of-queue action ----
  // Stops the waiting action, if any.
  void cancel_pending_action() override;
  platform::PowerBackend& power() { return *power_; }
  // How long an end-of-queue action waits before it acts.
  Timers::Clock::duration action_delay() const { return action_delay_; }
  KeepAwake& keep_awake() { return *keep_awake_; }

  // ---- maintenance ----
  // Removes completed rows older than `advanced.auto_clean_days`; the files stay.
  void auto_clean();
  // Work files in the download folders that no unfinished download owns, sorted by path.
  proto::Result<std::vector<proto::OrphanFile>> list_orphan_files() override;
  // Deletes those of `paths` that are orphans now; nothing else. The number deleted.
  proto::Result<std::uint64_t> clean_orphans(const std::vector<std::string>& paths) override;

  // ---- network ----
  // The smart speed cap; 0 = none.
  std::uint64_t smart_speed_limit() const { return smart_.limit(); }
  // One second of the speed loop with the bytes the downloads got in it: the cap follows.
  void smart_speed_second(std::uint64_t bytes);
  // The adapter's address changed since the last call: the client is rebuilt on the new one.
  void rebind_http_client(std::optional<std::string> address);

  // Asks whether the link is metered; blocks.
  const std::function<bool()>& metered_link() const { return metered_link_; }
  // The traffic quota's pause flag, held downloads and warned periods (core/quota).
  QuotaState& quota_state() { return quota_; }

  // ---- detached tasks (tasks.cpp) ----
  // Starts `task` with nobody awaiting it; an exception it lets out is logged.
  void spawn_task(boost::asio::awaitable<void> task, std::string_view name) override;
  // Starts a task of download `id`. An exception it lets out is logged and ends the download
  // "failed" with it (event sent) where the task still owns its state: a probe while the download
  // is pending or probing, checks while it is verifying, a transfer whose running entry (the one
  // of `progress`) is still there, which then leaves the table.
  void spawn_download_task(const std::string& id, boost::asio::awaitable<void> task, DownloadTask kind,
                           std::shared_ptr<TaskProgress> progress = nullptr);

  std::optional<std::pair<std::uint64_t, std::uint32_t>> live_stats(const std::string& id) const override {
    return running_.stats(id);
  }
  proto::Result<void> store_checksum(const std::string& id, const StoredChecksum& checksum, bool matched) override;
  proto::Result<std::vector<proto::Category>> categories() override;
  proto::Result<std::int64_t> save_category(const proto::CategorySaveParams& params, CategorySave mode) override;
  proto::Result<void> delete_category(std::int64_t id) override;
  proto::Result<std::int64_t> category_for(const std::string& url, const std::string& filename) override;
  proto::Result<std::vector<proto::GrabberProject>> grabber_projects() override;
  proto::Result<std::int64_t> save_grabber_project(const proto::GrabberProjectSaveParams& params) override;
  proto::Result<void> delete_grabber_project(std::int64_t id) override;
  proto::Result<void> store_torrent_files(const std::string& id, const std::string& files) override;

  // ---- the running table ----
  RunningTable& running() { return running_; }
  const RunningTable& running() const { return running_; }

  // ---- loops ----
  void wake_dispatcher() { dispatch_notify_.notify(); }
  std::uint64_t dispatcher_passes() const { return dispatcher_passes_.load(); }
  // After-completion pipelines and the post-download commands they started, not ended yet.
  std::size_t pipelines_running() const { return pipelines_.value(); }
  WorkCount& pipelines() { return pipelines_; }
  // Detached tasks of the loops and actions with a job in the blocking pool, not ended yet.
  std::size_t background_running() const { return background_.value(); }
  WorkCount& background() { return background_; }

  // Cancelled when the engine is to stop; ends the main loop and every long-lived task.
  const CancellationToken& shutdown_token() const { return shutdown_; }
  // Cancelled as the stop begins: work that would only hold the stop up (a helper's download).
  const CancellationToken& stopping_token() const { return stopping_; }
  bool shutting_down() const { return shutting_down_.load(); }
  // Marks the engine as stopping, cancels every running transfer, waits until none runs and the
  // loops' pool jobs are done (at most 5 s) and then cancels the shutdown token.
  boost::asio::awaitable<void> shutdown() override;

  // The time of the last "system.uiReady", none before the first.
  std::optional<std::int64_t> ui_ready_at() const override;
  void mark_ui_ready() override;

 private:
  friend class Manager;  // `create` sets the limiters' rates
  // The dispatcher's pass count and signal are its own.
  friend boost::asio::awaitable<void> run_dispatcher_loop(std::shared_ptr<ManagerCore> manager);

  struct Started {
    bool inserted = false;
    bool from_queue = false;
    std::shared_ptr<Limiter> limiter;
    CancellationToken cancel;
    std::shared_ptr<TaskProgress> progress;
  };
  Started register_running(const proto::Download& download);
  proto::Result<void> launch(const proto::Download& download, const Started& started);
  void spawn_transfer(const std::string& id, DownloadJob job, const Started& started);
  // The counters and "completed" of a verified row, inside the caller's transaction; none when
  // that failed, with nothing of it left.
  WrittenRow finish_unchecked(Database& db, const proto::Download& verifying);
  DownloadJob build_job(const proto::Download& download, const Started& started, JobColumns& columns);
  static std::optional<std::vector<std::uint64_t>> torrent_files_from(const std::optional<std::string>& text);
  std::shared_ptr<AsyncSemaphore> connection_semaphore(const SettingReader& s);
  static std::optional<std::uint64_t> host_connection_override(std::string_view host, const SettingReader& s);
  void download_task_failed(const std::string& id, DownloadTask kind, const std::string& text,
                            const std::shared_ptr<TaskProgress>& progress);
  // Replaces the password of the download's address in memory and in the credential store.
  void keep_url_password(const std::string& id, std::optional<std::string> password);
  // Writes the download's secrets to the credential store; a refused set is tried again (see
  // `retry_secrets`) and once more at the stop.
  boost::asio::awaitable<void> store_secrets(std::string id, DownloadSecrets secrets);
  // Starts, unless one runs, the task that writes refused secrets again after growing waits.
  void retry_secrets();
  struct AddRequest {
    proto::AddParams params;
    std::optional<proto::MediaOptions> media;
  };
  // The steps of a batch: check a part's items, keep their secrets, store the part, then
  // announce and probe what was stored (add.cpp).
  boost::asio::awaitable<AddedBatch> add_requests(std::vector<AddRequest> requests);
  boost::asio::awaitable<void> keep_add_secrets(const std::string& id, const DownloadSecrets& secrets);
  boost::asio::awaitable<void> drop_add_secrets(const std::string& id, const DownloadSecrets& secrets);
  void announce_added(const std::string& id, const proto::AddParams& p, AddedBatch& out);
  // Whether the row marks secrets kept outside the database.
  bool secrets_marked(const std::string& id);
  bool finished_in_queue(const std::string& id, const proto::EngineError& error);
  // Rows left verifying by an earlier run: their checks run again on the file they have.
  void resume_verifying(const std::vector<proto::Download>& downloads);
  // The names of the unfinished downloads in the database, held for them in the order they were
  // added; of two rows that share a name the later gets a free one when it starts.
  void hold_stored_names();
  // The folder of the part and state files: `download.temp_dir` when set, else `dir`.
  std::filesystem::path work_dir_of(const std::string& dir);
  // `download.temp_dir`, the one work folder of all downloads, when set.
  std::optional<std::filesystem::path> shared_work_dir();
  // A rename (or move) of a download that has not run to its end: the new name is reserved and the
  // part and state files go with it.
  struct WorkFilesMove {
    std::string name;
    std::array<std::filesystem::path, 2> from;  // part, state
    std::array<std::filesystem::path, 2> to;
  };
  proto::Result<WorkFilesMove> place_renamed(const proto::Download& d, const std::string& dir, const std::string& wanted);
  void undo_rename(const proto::Download& d, const WorkFilesMove& move);
  void hold_name_again(const proto::Download& d);
  void init_limiters();
  void finish_queue(const proto::Queue& queue);

  boost::asio::any_io_executor executor_;
  std::filesystem::path data_dir_;
  Database db_;
  std::mutex db_mutex_;
  std::unique_ptr<platform::CredentialStore> credentials_;
  SettingsStore settings_;
  std::shared_ptr<TransferRunner> runner_;
  std::shared_ptr<TorrentService> torrents_;
  std::shared_ptr<Timers> timers_;
  BlockingPool blocking_{4};
  std::shared_ptr<EventChannel> events_;
  CancellationToken shutdown_;
  CancellationToken stopping_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> retrying_secrets_{false};
  std::atomic<std::int64_t> ui_ready_at_{0};

  RunningTable running_;
  QueueBook book_;

  SecretCache secrets_{*credentials_, blocking_};
  NameReservations names_;
  FreshProbes fresh_probes_;

  Limiters limiters_{timers_};

  AutoResetSignal dispatch_notify_;
  std::atomic<std::uint64_t> dispatcher_passes_{0};
  WorkCount pipelines_;
  WorkCount background_;
  mutable std::shared_mutex http_mutex_;
  net::SharedHttpClient http_;

  std::mutex schedule_fired_mutex_;
  std::map<std::pair<std::int64_t, bool>, std::string> schedule_fired_;  // (queue, start edge) -> minute
  std::mutex pending_action_mutex_;
  std::optional<CancellationToken> pending_action_;
  Timers::Clock::duration action_delay_;
  std::shared_ptr<platform::PowerBackend> power_;
  std::shared_ptr<platform::InterfaceCounters> counters_;
  std::function<bool()> metered_link_;
  SystemWakeAlarm wake_alarm_;
  SmartSpeed smart_;
  QuotaState quota_;
  std::mutex bound_interface_mutex_;
  std::optional<std::string> bound_interface_;
  std::unique_ptr<KeepAwake> keep_awake_;  // last: its thread ends before the rest goes
};

}  // namespace orvane::core
