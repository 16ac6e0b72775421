// Seeding a finished torrent to its limits, and the one way a torrent leaves the session.

#include <libtorrent/session.hpp>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/torrent/engine.hpp"

namespace orvane::core::torrent {
namespace {

constexpr auto kSeedCheck = std::chrono::seconds(5);

bool time_is_up(std::uint64_t seed_minutes, Timers::Clock::duration elapsed) {
  if (seed_minutes == 0) return false;
  const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  std::uint64_t limit = 0;
  if (__builtin_mul_overflow(seed_minutes, std::uint64_t{60}, &limit)) return false;  // beyond any run
  return seconds >= limit;
}

}  // namespace

boost::asio::awaitable<void> Engine::delete_torrent(std::string url) {
  // The entry goes first, so two deletions that race reach the session at most once.
  auto handle = active_.take(url);
  if (!handle) co_return;
  auto s = existing_session();
  if (!s) co_return;
  lt::sha1_hash hash;
  try {
    hash = handle->info_hashes().get_best();
    s->raw().remove_torrent(*handle);
  } catch (const lt::system_error& e) {
    log::warn(log_target::kTorrent, "torrent not removed from the session", {{"error", engine_error_text(e.code())}});
    co_return;
  }
  // Gone from the session before the caller goes on: a new add of the same torrent would
  // otherwise find it still there.
  const CancellationToken never;
  // Named and moved in: g++ 12 destroys lambda temporaries of a co_await expression twice.
  std::function<bool()> gone = [s, hash] { return !s->raw().find_torrent(hash).is_valid(); };
  const bool removed = co_await s->wait_until(std::move(gone), *timers_, timers_->now() + kSessionWait, never);
  if (!removed) log::warn(log_target::kTorrent, "torrent not removed from the session", {{"error", "the session did not answer"}});
}

boost::asio::awaitable<void> Engine::seed_torrent(std::string url, TorrentHandle handle) {
  const auto config = config_.get();
  const auto started = timers_->now();
  const CancellationToken never;
  for (;;) {
    const auto stats = read_stats(*handle);
    const bool ratio_met = seeding_percent(stats.uploaded, stats.total) >= config.seed_ratio_pct;
    if (ratio_met || time_is_up(config.seed_minutes, timers_->now() - started)) {
      co_await delete_torrent(url);
      co_return;
    }
    if (!co_await timers_->sleep_until(timers_->now() + kSeedCheck, never)) co_return;
    // Stopped, removed or started again meanwhile: the torrent is someone else's now.
    if (active_.find(url) != handle) co_return;
  }
}

}  // namespace orvane::core::torrent
