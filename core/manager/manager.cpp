#include "core/manager/parts.hpp"
#include "core/manager/tasks.hpp"

#include <time.h>

#include <chrono>

#include <boost/asio/post.hpp>

#include "core/db/downloads.hpp"
#include "core/db/rows.hpp"
#include "log/log.hpp"
#include "core/helpers/locate.hpp"
#include "core/manager/helper_host.hpp"
#include "core/diagnostics/store.hpp"
#include "log/targets.hpp"
#include "core/net_config/build.hpp"
#include "platform/network.hpp"
#include "core/settings/keys.hpp"

namespace orvane::core {
namespace {

constexpr auto kShutdownWait = std::chrono::seconds(5);

// For an engine made without a runner (tests of the bookkeeping alone): every run fails instead of
// pretending to work.
class UnavailableRunner final : public TransferRunner {
 public:
  boost::asio::awaitable<proto::Result<RunOutcome>> run(net::SharedHttpClient, DownloadJob, CancellationToken,
                                                        std::shared_ptr<TaskProgress>) override {
    co_return std::unexpected(proto::EngineError::invalid("transfers are not available in this engine"));
  }
  boost::asio::awaitable<proto::Result<MirrorProbe>> probe(net::SharedHttpClient, std::vector<std::string>, HeaderMap,
                                                           std::optional<SiteLogin>) override {
    co_return std::unexpected(proto::EngineError::invalid("transfers are not available in this engine"));
  }
};

std::uint32_t local_minute_of_day(std::int64_t unix_ms) {
  const time_t seconds = static_cast<time_t>(unix_ms / 1000);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<std::uint32_t>(local.tm_hour * 60 + local.tm_min);
}

}  // namespace

// ---- building and starting ----

ManagerCore::ManagerCore(boost::asio::any_io_executor executor, std::filesystem::path data_dir, Database db,
                 const PolicyLocks& locks, std::unique_ptr<platform::CredentialStore> credentials, ManagerSeams seams)
    : executor_(std::move(executor)),
      data_dir_(std::move(data_dir)),
      db_(std::move(db)),
      credentials_(std::move(credentials)),
      settings_(db_, db_mutex_, locks, *credentials_),
      runner_(seams.runner ? std::move(seams.runner) : std::make_shared<UnavailableRunner>()),
      torrents_(std::move(seams.torrents)),
      timers_(seams.timers ? std::move(seams.timers) : std::make_shared<SteadyTimers>()),
      events_(seams.events ? std::move(seams.events) : std::make_shared<EventChannel>(kEventCapacity)),
      shutdown_(std::move(seams.shutdown)),
      action_delay_(seams.action_delay.value_or(std::chrono::seconds(60))),
      power_(seams.power ? std::move(seams.power) : std::make_shared<platform::NoPower>()),
      counters_(seams.counters ? std::move(seams.counters) : std::make_shared<platform::SysfsCounters>()),
      metered_link_(seams.metered_link ? std::move(seams.metered_link) : &platform::is_metered_connection),
      wake_alarm_(power_),
      keep_awake_(std::make_unique<KeepAwake>(power_)) {
  pool_ = &blocking_;
  rebuild_http_client();
}

std::shared_ptr<Manager> Manager::create(boost::asio::any_io_executor executor, std::filesystem::path data_dir,
                                         Database db, const PolicyLocks& locks,
                                         std::unique_ptr<platform::CredentialStore> credentials, ManagerSeams seams) {
  auto manager = std::make_shared<ManagerCore>(std::move(executor), std::move(data_dir), std::move(db), locks,
                                               std::move(credentials), std::move(seams));
  manager->init_limiters();
  return manager;
}

void Manager::post_in_pool(std::function<void()> job) { boost::asio::post(pool_->get_executor(), std::move(job)); }

void ManagerCore::init_limiters() {
  apply_speed_limit();
  // Best effort: a queue whose limit cannot be read gets its limiter on first use.
  std::vector<std::pair<std::int64_t, std::uint64_t>> limits;
  with_database([&](Database& db) {
    auto rows = db.prepare("SELECT id, speed_limit FROM queues ORDER BY id");
    if (!rows) return;
    (void)for_each_row(*rows, [&](const Statement& row) {
      auto id = row.column_int64(0);
      auto limit = row.column_optional_int64(1);
      if (!id || !limit) return;
      limits.emplace_back(*id, *limit && **limit > 0 ? static_cast<std::uint64_t>(**limit) : 0);
    });
  });
  for (const auto& [id, limit] : limits) queue_limiter(id)->set_rate(limit);
}

proto::Result<void> ManagerCore::start_up() {
  if (auto locked = settings_.apply_locked_main_concurrency(); !locked) return locked;
  apply_helper_path_settings(*helper_host(shared_from_this()));
  apply_torrent_settings();

  auto interrupted = with_database([](Database& db) { return read_interrupted_ids(db); });
  if (!interrupted) return std::unexpected(interrupted.error());
  hold_stored_names();

  const bool pause_all = !setting(keys::kQueueResumeOnStart);
  std::vector<proto::Download> verifying;
  for (const auto& id : *interrupted) {
    auto download = get_download(id);
    std::error_code ec;
    // A file left verifying is checked again rather than fetched again; without its file it was
    // never finished and starts like the others.
    if (download && download->state == proto::DownloadState::Verifying &&
        std::filesystem::exists(std::filesystem::path(download->dir) / download->filename, ec)) {
      verifying.push_back(std::move(*download));
      continue;
    }
    auto done = pause_all ? set_state(id, proto::DownloadState::Paused) : start(id);
    if (!done) {
      // One bad row must not keep the engine from starting.
      orvane::log::error(log_target::kManager, "interrupted download could not be resumed", {{"id", id}, {"error", done.error().display()}});
      (void)fail_download(id, done.error());
    }
  }
  resume_verifying(verifying);

  spawn_task(run_dispatcher_loop(shared_from_this()), "dispatcher loop");
  spawn_task(run_speed_loop(shared_from_this()), "speed loop");
  return {};
}

void ManagerCore::resume_verifying(const std::vector<proto::Download>& downloads) {
  for (const auto& d : downloads) {
    spawn_download_task(d.id, run_post_processing(shared_from_this(), d.id, std::filesystem::path(d.dir) / d.filename),
                        DownloadTask::Checks);
  }
}

// ---- settings and events ----

proto::Result<proto::SettingsMap> ManagerCore::set_settings(const proto::SettingsMap& values) {
  auto stored = settings_.set_settings(values);
  if (stored) settings_stored(*stored);
  return stored;
}

// The jobs hold no share of the engine: the awaiting frame does, and the engine must never be
// released on one of its own pool threads.
boost::asio::awaitable<proto::Result<proto::SettingsMap>> ManagerCore::read_settings(
    std::optional<std::vector<std::string>> keys) {
  auto job = [&store = settings_, keys = std::move(keys)] { return store.settings(keys); };
  co_return co_await blocking_.run(std::move(job));
}

boost::asio::awaitable<proto::Result<proto::SettingsMap>> ManagerCore::store_settings(proto::SettingsMap values) {
  auto job = [&store = settings_, values = std::move(values)] { return store.set_settings(values); };
  auto stored = co_await blocking_.run(std::move(job));
  if (stored) settings_stored(*stored);
  co_return stored;
}

boost::asio::awaitable<proto::Result<proto::SettingsMap>> ManagerCore::store_global_speed_limit(std::uint64_t bytes) {
  auto job = [&store = settings_, bytes] { return store.set_global_speed_limit(bytes); };
  auto stored = co_await blocking_.run(std::move(job));
  if (stored) settings_stored(*stored);
  co_return stored;
}

void ManagerCore::settings_stored(const proto::SettingsMap& stored) {
  apply_setting_effects(settings_.take_changed_effects());
  std::string keys;
  for (auto it = stored.begin(); it != stored.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
  orvane::log::debug(log_target::kManager, "settings changed", {{"keys", keys}});
  emit(proto::event::SettingsChanged{stored});
  wake_dispatcher();
}

void ManagerCore::apply_setting_effects(std::uint8_t effects) {
  // One row per part of the engine that follows settings. The local API's listener follows its
  // "api." keys from the settings events itself; the quotas read theirs at every check.
  static constexpr std::pair<SettingEffect, void (*)(ManagerCore&)> kFollowUps[] = {
      {kEffectLog, [](ManagerCore& m) { apply_log_settings(m.settings_.values_of(kEffectLog)); }},
      {kEffectSpeedLimit, [](ManagerCore& m) { m.apply_speed_limit(); }},
      {kEffectNetwork,
       [](ManagerCore& m) {
         m.rebuild_http_client();
         // Running transfers keep the client they started with.
         orvane::log::info(log_target::kNet, "network settings changed; new downloads use them");
       }},
      {kEffectMainQueue, [](ManagerCore& m) { m.emit_queues_changed(); }},
      {kEffectTorrent, [](ManagerCore& m) { m.apply_torrent_settings(); }},
      // Turned on: asked at once rather than at the next half minute.
      {kEffectMetered,
       [](ManagerCore& m) {
         if (m.setting(keys::kSpeedPauseOnMetered)) m.spawn_task(check_metered(m.shared_from_this()), "metered check");
       }},
  };
  for (const auto& [effect, follow] : kFollowUps) {
    if (effects & effect) follow(*this);
  }
}

void ManagerCore::apply_torrent_settings() {
  if (!torrents_) return;
  torrents_->apply_settings([this](std::string_view key) { return settings_.setting(key); });
}

net::SharedHttpClient ManagerCore::http_client() const {
  std::shared_lock lock(http_mutex_);
  return http_;
}

void ManagerCore::rebuild_http_client() {
  // Built outside the lock; the lock only swaps the pointer.
  net::BuildEnvironment environment;
  environment.secret = [this](std::string_view ref) -> std::optional<std::string> {
    if (ref == kProxyUrlSecretRef) return settings_.proxy_url_password();
    auto secret = credentials_->get(ref);
    return secret ? *secret : std::nullopt;
  };
  auto client = net::build_http_client(settings_.network_settings(), environment);
  std::unique_lock lock(http_mutex_);
  http_ = std::move(client);
}

net::SharedHttpClient ManagerCore::client_for(const std::optional<std::string>& proxy) {
  if (!proxy || proxy->empty()) return http_client();
  return net::set_manual_proxy(settings_.network_settings(), *proxy, *credentials_);
}

void ManagerCore::emit(proto::Event event) { events_->send(std::move(event)); }

void ManagerCore::emit_download_updated(const std::string& id) {
  if (auto download = get_download(id)) emit(proto::event::DownloadUpdated{std::move(*download)});
}

void ManagerCore::emit_written(proto::Download download) {
  overlay_live_progress(download, [this](const std::string& key) { return running_.progress(key); });
  emit(proto::event::DownloadUpdated{std::move(download)});
}

proto::Result<proto::Download> ManagerCore::get_download(std::string_view id) {
  return core::get_download(db_, db_mutex_, id, [this](const std::string& key) { return running_.progress(key); });
}

proto::Result<proto::ListResult> ManagerCore::list_downloads(const ListParams& params) {
  return core::list_downloads(db_, db_mutex_, params, [this](const std::string& key) { return running_.progress(key); });
}

std::optional<std::int64_t> ManagerCore::ui_ready_at() const {
  const auto v = ui_ready_at_.load();
  if (v > 0) return v;
  return std::nullopt;
}

void ManagerCore::mark_ui_ready() { ui_ready_at_.store(timers_->unix_millis()); }

// ---- limiters ----

void ManagerCore::apply_speed_limit() {
  const auto minute = local_minute_of_day(timers_->unix_millis());
  auto chosen = scheduled_limit(setting(keys::kSpeedSchedule), minute);
  if (!chosen) chosen = setting(keys::kSpeedGlobalLimit);
  const auto rate = effective_speed_limit(chosen.value_or(0), smart_speed_limit());
  if (rate != limiters_.global()->rate()) limiters_.global()->set_rate(rate);
}

boost::asio::awaitable<void> ManagerCore::shutdown() {
  shutting_down_.store(true);
  stopping_.cancel();
  running_.cancel_all();
  // Real time whatever clock the loops run on: a transfer that does not stop must not keep the
  // process from ending.
  SteadyTimers clock;
  const auto deadline = clock.now() + kShutdownWait;
  const CancellationToken never;
  (void)co_await running_.wait_empty(clock, deadline, never);
  // Pool jobs of the loops (the metered check, an adapter lookup) end too: one that finished after
  // the runtime is gone would have nowhere to hand its result.
  (void)co_await background_.wait_zero(clock, deadline, never);
  // The store may answer by now (a keyring that was still starting): what it refused is written
  // before the engine goes, or a restart would lose it.
  if (secrets_.has_unsaved()) (void)co_await secrets_.flush();
  shutdown_.cancel();
}

}  // namespace orvane::core
