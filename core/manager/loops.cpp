// The dispatcher loop (what runs) and the speed loop (what it achieves), on the manager's timers.

#include "core/log/log.hpp"
#include "core/log/targets.hpp"
#include "core/manager/manager.hpp"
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
using Sample = ProgressRow;

}  // namespace

boost::asio::awaitable<void> check_metered(std::shared_ptr<Manager> manager) {
  CountedWork counted(manager->background());
  co_await net::metered_check_task(manager->blocking(), manager->metered_link());
}

boost::asio::awaitable<void> follow_adapter(std::shared_ptr<Manager> manager, std::string adapter) {
  CountedWork counted(manager->background());
  auto job = [adapter = std::move(adapter)] { return net::interface_address(adapter); };
  auto address = co_await manager->blocking().run(std::move(job));
  manager->rebind_http_client(std::move(address));
}

void Manager::smart_speed_second(std::uint64_t bytes) {
  const bool changed = setting(keys::kSpeedSmart) ? smart_.sample(counters_->read(), bytes) : smart_.reset();
  if (!changed) return;
  apply_speed_limit();
  const auto cap = smart_.limit();
  log::info(log_target::kManager, cap == 0 ? "smart speed: back to full speed" : "smart speed: slowing down for other apps",
            {log::num("limit", cap)});
  emit(proto::event::SmartSpeed{cap != 0, cap});
}

boost::asio::awaitable<void> run_dispatcher_loop(std::shared_ptr<Manager> manager) {
  auto& m = *manager;
  const auto token = m.shutdown_token();
  std::int64_t last_clean = 0;
  std::int64_t last_sync = 0;  // the first cycle runs a pass
  while (!token.is_cancelled()) {
    if (const auto now = m.timers().unix_millis(); now - last_clean > kCleanEveryMs) {
      last_clean = now;
      m.auto_clean();
    }
    if (auto checked = m.check_schedules(); !checked) {
      log::error(log_target::kManager, "schedule check failed", {{"error", checked.error().display()}});
    }
    if (const auto now = m.timers().unix_millis(); now - last_sync > kSyncEveryMs) {
      last_sync = now;
      m.spawn_task(run_sync_check(manager, std::nullopt), "sync check");
    }
    if (auto pumped = m.pump_queues(); !pumped) {
      log::error(log_target::kManager, "queue dispatch failed", {{"error", pumped.error().display()}});
    }
    m.dispatcher_passes_.fetch_add(1);
    co_await m.dispatch_notify_.wait(m.timers(), m.timers().now() + kDispatchEvery, token);
  }
}

boost::asio::awaitable<void> run_speed_loop(std::shared_ptr<Manager> manager) {
  auto& m = *manager;
  const auto token = m.shutdown_token();
  const auto first = m.timers().now();
  std::uint64_t second_bytes = 0;
  for (std::uint64_t tick = 1;; ++tick) {
    // Ticks keep their grid: one missed while the engine was busy comes at once.
    if (!co_await m.timers().sleep_until(first + (tick - 1) * kTick, token)) co_return;

    std::size_t running = 0;
    std::vector<Sample> samples;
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
      ++running;
      samples.push_back({id, d, size});
      total += task.speed;
    });
    if (tick % kSecondTicks == 0) {
      m.keep_awake().send(running > 0 && m.setting(keys::kDownloadPreventSleep));
    }
    m.emit(proto::event::SpeedTotal{saturating_u64(total)});
    if (tick % kSecondTicks == 0) {
      const auto bytes = std::exchange(second_bytes, 0);
      ManagerTraffic traffic(m);
      record_quota_usage(traffic, bytes);
      add_stats_bytes(traffic, bytes);
      if (tick % kQuotaCheckTicks == 0) check_quota(traffic);
      m.smart_speed_second(bytes);
    }
    if (tick % kNetworkWatchTicks == 0) {
      m.spawn_task(run_network_watch(manager), "network watch");
    }
    if (tick % kSpeedScheduleTicks == 1) {
      if (m.setting(keys::kSpeedPauseOnMetered)) m.spawn_task(check_metered(manager), "metered check");
      // A time-dependent speed schedule takes effect within 30 s.
      m.apply_speed_limit();
      if (auto adapter = m.setting_if_set(keys::kNetInterface)) {
        m.spawn_task(follow_adapter(manager, std::move(*adapter)), "adapter lookup");
      }
    }
    if (tick % kProgressWriteTicks == 0 && !samples.empty()) {
      m.with_database([&](Database& db) { write_progress(db, samples); });
    }
  }
}

}  // namespace orvane::core
