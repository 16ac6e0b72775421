// The dispatcher loop (what runs) and the speed loop (what it achieves), on the manager's timers.

#include "core/log/log.hpp"
#include "core/manager/manager.hpp"
#include "core/settings/keys.hpp"

// g++ 12 pairs asio's frame operator delete with the ::operator new it inlines and warns falsely
// on coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kDispatchEvery = 2s;
constexpr auto kTick = 250ms;
constexpr std::uint64_t kProgressWriteTicks = 8;
constexpr std::uint64_t kSpeedScheduleTicks = 120;

struct Sample {
  std::string id;
  std::uint64_t downloaded;
  std::optional<std::uint64_t> size;
};

}  // namespace

boost::asio::awaitable<void> run_dispatcher_loop(std::shared_ptr<Manager> manager) {
  auto& m = *manager;
  const auto token = m.shutdown_token();
  while (!token.is_cancelled()) {
    // Clean-up, schedules, the sync check and the queue pump run here as those parts land.
    m.dispatcher_passes_.fetch_add(1);
    co_await m.dispatch_notify_.wait(m.timers(), m.timers().now() + kDispatchEvery, token);
  }
}

boost::asio::awaitable<void> run_speed_loop(std::shared_ptr<Manager> manager) {
  auto& m = *manager;
  const auto token = m.shutdown_token();
  const auto first = m.timers().now();
  for (std::uint64_t tick = 1;; ++tick) {
    // Ticks keep their grid: one missed while the engine was busy comes at once.
    if (!co_await m.timers().sleep_until(first + (tick - 1) * kTick, token)) co_return;

    std::vector<proto::event::DownloadProgress> events;
    std::vector<Sample> samples;
    double total = 0.0;
    {
      std::lock_guard lock(m.running_mutex_);
      for (auto& [id, task] : m.running_) {
        const std::uint64_t d = task.progress->downloaded.load();
        const bool sampled = task.last_downloaded.has_value();
        const std::uint64_t delta = sampled && *task.last_downloaded <= d ? d - *task.last_downloaded : 0;
        task.speed = sampled ? 0.7 * task.speed + 0.3 * (static_cast<double>(delta) * 4.0) : 0.0;
        task.last_downloaded = d;
        const std::uint64_t known = task.progress->size.load();
        const auto size = known ? std::optional<std::uint64_t>(known) : std::nullopt;
        std::optional<std::uint64_t> eta;
        if (size && task.speed >= 1.0) eta = saturating_u64(static_cast<double>(d > *size ? 0 : *size - d) / task.speed);
        events.push_back({id, d, size, saturating_u64(task.speed), eta, task.progress->connections.load()});
        samples.push_back({id, d, size});
        total += task.speed;
      }
    }
    for (auto& e : events) m.emit(std::move(e));
    // The prevent-sleep state, quota, statistics and smart speed take their one-second turn here.
    m.emit(proto::event::SpeedTotal{saturating_u64(total)});
    // A time-dependent speed schedule takes effect within 30 s.
    if (tick % kSpeedScheduleTicks == 1) m.apply_speed_limit();
    if (tick % kProgressWriteTicks == 0 && !samples.empty()) {
      m.with_database([&](Database& db) {
        auto st = db.prepare("UPDATE downloads SET downloaded=?2, size=coalesce(?3,size) WHERE id=?1");
        if (!st) return;
        for (const auto& s : samples) {
          const std::array<BoundValue, 3> values{
              s.id, static_cast<std::int64_t>(s.downloaded),
              s.size ? BoundValue(static_cast<std::int64_t>(*s.size)) : BoundValue(nullptr)};
          st->reset();
          if (st->bind_all(values)) (void)st->run();
        }
      });
    }
  }
}

}  // namespace orvane::core
