// The dispatcher loop (what runs) and the speed loop (what it achieves), on the manager's timers.
// Their periodic jobs are rows of a table each: a new one is a function and a row.

#include <array>
#include <iterator>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/parts.hpp"
#include "core/manager/tasks.hpp"
#include "core/manager/sync_pass.hpp"
#include "core/manager/traffic_host.hpp"
#include "core/net/interfaces.hpp"
#include "core/settings/keys.hpp"
#include "core/stats/stats.hpp"
#include "core/sync/sync.hpp"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kDispatchEvery = 2s;
constexpr auto kTick = 250ms;
constexpr std::uint64_t kProgressWriteTicks = 8;
constexpr std::uint64_t kSpeedScheduleTicks = 120;
constexpr std::uint64_t kSecondTicks = 4;
constexpr std::uint64_t kQuotaCheckTicks = 16;
constexpr std::uint64_t kNetworkWatchTicks = 480;
constexpr std::int64_t kCleanEveryMs = 3'600'000;
constexpr std::int64_t kEveryPass = -1;
using Sample = ProgressRow;

// What one tick of the speed loop saw, for the jobs that run on it.
struct Tick {
  const std::shared_ptr<ManagerCore>& manager;
  std::size_t running = 0;
  std::vector<Sample> samples;
  std::uint64_t second_bytes = 0;  // bytes of the second that ended, on the ticks that end one
};

// A job of the speed loop: it runs on the ticks where `tick % every == phase`, in the table's order.
struct TickJob {
  std::uint64_t every;
  std::uint64_t phase;
  std::string_view name;
  void (*run)(Tick&);
};

// A job of the dispatcher loop: it runs on the first pass, then once `every_ms` of wall-clock time
// has passed since it last ran (`kEveryPass`: on every pass), in the table's order.
struct PassJob {
  std::int64_t every_ms;
  std::string_view name;
  void (*run)(const std::shared_ptr<ManagerCore>&);
};

}  // namespace

boost::asio::awaitable<void> check_metered(std::shared_ptr<ManagerCore> manager) {
  CountedWork counted(manager->background());
  co_await net::metered_check_task(manager->blocking(), manager->metered_link());
}

boost::asio::awaitable<void> follow_adapter(std::shared_ptr<ManagerCore> manager, std::string adapter) {
  CountedWork counted(manager->background());
  auto job = [adapter = std::move(adapter)] { return net::interface_address(adapter); };
  auto address = co_await manager->blocking().run(std::move(job));
  manager->rebind_http_client(std::move(address));
}

void ManagerCore::smart_speed_second(std::uint64_t bytes) {
  const bool changed = setting(keys::kSpeedSmart) ? smart_.sample(counters_->read(), bytes) : smart_.reset();
  if (!changed) return;
  apply_speed_limit();
  const auto cap = smart_.limit();
  log::info(log_target::kManager, cap == 0 ? "smart speed: back to full speed" : "smart speed: slowing down for other apps",
            {log::num("limit", cap)});
  emit(proto::event::SmartSpeed{cap != 0, cap});
}

namespace {

void keep_awake(Tick& t) { t.manager->keep_awake().send(t.running > 0 && t.manager->setting(keys::kDownloadPreventSleep)); }

void count_traffic(Tick& t) {
  ManagerTraffic traffic(*t.manager);
  record_quota_usage(traffic, t.second_bytes);
  add_stats_bytes(traffic, t.second_bytes);
}

void check_quota_now(Tick& t) {
  ManagerTraffic traffic(*t.manager);
  check_quota(traffic);
}

void smart_speed(Tick& t) { t.manager->smart_speed_second(t.second_bytes); }

void watch_network(Tick& t) { t.manager->spawn_task(run_network_watch(t.manager), "network watch"); }

void follow_speed_schedule(Tick& t) {
  auto& m = *t.manager;
  if (m.setting(keys::kSpeedPauseOnMetered)) m.spawn_task(check_metered(t.manager), "metered check");
  m.apply_speed_limit();
  if (auto adapter = m.setting_if_set(keys::kNetInterface)) {
    m.spawn_task(follow_adapter(t.manager, std::move(*adapter)), "adapter lookup");
  }
}

void write_progress_rows(Tick& t) {
  if (t.samples.empty()) return;
  t.manager->with_database([&](Database& db) { write_progress(db, t.samples); });
}

constexpr TickJob kTickJobs[] = {
    {kSecondTicks, 0, "keep awake", &keep_awake},
    {kSecondTicks, 0, "traffic counts", &count_traffic},
    {kQuotaCheckTicks, 0, "quota check", &check_quota_now},
    {kSecondTicks, 0, "smart speed", &smart_speed},
    {kNetworkWatchTicks, 0, "network watch", &watch_network},
    // A time-dependent speed schedule takes effect within 30 s.
    {kSpeedScheduleTicks, 1, "speed schedule", &follow_speed_schedule},
    {kProgressWriteTicks, 0, "progress rows", &write_progress_rows},
};

void clean(const std::shared_ptr<ManagerCore>& m) { m->auto_clean(); }

void check_schedules(const std::shared_ptr<ManagerCore>& m) {
  if (auto checked = m->check_schedules(); !checked) {
    log::error(log_target::kManager, "schedule check failed", {{"error", checked.error().display()}});
  }
}

void sync_check(const std::shared_ptr<ManagerCore>& m) { m->spawn_task(run_sync_check(m, std::nullopt), "sync check"); }

void pump_queues(const std::shared_ptr<ManagerCore>& m) {
  if (auto pumped = m->pump_queues(); !pumped) {
    log::error(log_target::kManager, "queue dispatch failed", {{"error", pumped.error().display()}});
  }
}

constexpr PassJob kPassJobs[] = {
    {kCleanEveryMs, "auto clean", &clean},
    {kEveryPass, "schedules", &check_schedules},
    {kSyncEveryMs, "sync check", &sync_check},
    {kEveryPass, "queue dispatch", &pump_queues},
};

}  // namespace

boost::asio::awaitable<void> run_dispatcher_loop(std::shared_ptr<ManagerCore> manager) {
  auto& m = *manager;
  const auto token = m.shutdown_token();
  std::array<std::int64_t, std::size(kPassJobs)> last_run{};  // zero: the first pass runs each
  while (!token.is_cancelled()) {
    for (std::size_t i = 0; i < std::size(kPassJobs); ++i) {
      if (const auto now = m.timers().unix_millis(); now - last_run[i] > kPassJobs[i].every_ms) {
        last_run[i] = now;
        kPassJobs[i].run(manager);
      }
    }
    m.dispatcher_passes_.fetch_add(1);
    co_await m.dispatch_notify_.wait(m.timers(), m.timers().now() + kDispatchEvery, token);
  }
}

boost::asio::awaitable<void> run_speed_loop(std::shared_ptr<ManagerCore> manager) {
  auto& m = *manager;
  const auto token = m.shutdown_token();
  const auto first = m.timers().now();
  std::uint64_t second_bytes = 0;
  for (std::uint64_t tick = 1;; ++tick) {
    // Ticks keep their grid: one missed while the engine was busy comes at once.
    if (!co_await m.timers().sleep_until(first + (tick - 1) * kTick, token)) co_return;

    Tick t{manager, 0, {}, 0};
    double total = 0.0;
    m.running().for_each([&](const std::string& id, RunningTask& task) {
      const std::uint64_t d = task.progress->downloaded.load();
      const bool sampled = task.last_downloaded.has_value();
      const std::uint64_t delta = sampled && *task.last_downloaded <= d ? d - *task.last_downloaded : 0;
      second_bytes += delta;
      task.speed = sampled ? 0.7 * task.speed + 0.3 * (static_cast<double>(delta) * 4.0) : 0.0;
      task.last_downloaded = d;
      const std::uint64_t known = task.progress->size.load();
      const auto size = known ? std::optional<std::uint64_t>(known) : std::nullopt;
      std::optional<std::uint64_t> eta;
      if (size && task.speed >= 1.0) eta = saturating_u64(static_cast<double>(d > *size ? 0 : *size - d) / task.speed);
      // Sent under the table's lock: a transfer marked ended waits for it, so its final state is
      // never followed by an older figure.
      m.emit(proto::event::DownloadProgress{id, d, size, saturating_u64(task.speed), eta, task.progress->connections.load()});
      ++t.running;
      t.samples.push_back({id, d, size});
      total += task.speed;
    });
    m.emit(proto::event::SpeedTotal{saturating_u64(total)});
    if (tick % kSecondTicks == 0) t.second_bytes = std::exchange(second_bytes, 0);
    for (const auto& job : kTickJobs) {
      if (tick % job.every == job.phase) job.run(t);
    }
  }
}

}  // namespace orvane::core
