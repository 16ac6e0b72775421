/*
 * Stores the connection count a server allowed during a run and looks such counts up for later
 * starts. Both ways pass the current time in seconds along with the URL to the database functions.
 */
#include "core/manager/learned_limits.hpp"

#include <algorithm>

#include "core/manager/parts.hpp"
#include "core/db/host_limits.hpp"

namespace orvane::core {

void remember_learned_limit(ManagerCore& manager, std::string_view connected_url, const TaskProgress& progress) {
  const std::uint64_t allowed = progress.learned_limit.load();
  // Zero means the run learned no limit; a count stored earlier is then left alone.
  if (allowed == 0) return;
  // Clamped before narrowing, as 4294967296 would otherwise wrap to 0.
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(allowed, UINT32_MAX));
  const std::int64_t now = manager.timers().unix_seconds();
  manager.with_database([&](Database& db) { net::remember_host_limit(db, connected_url, count, now); });
}

std::optional<std::uint32_t> learned_connection_cap(ManagerCore& manager, std::initializer_list<std::string_view> urls) {
  const std::int64_t now = manager.timers().unix_seconds();
  // One turn at the database for all of them: every start asks for two.
  return manager.with_database([&](Database& db) {
    std::optional<std::uint32_t> cap;
    for (const auto url : urls) {
      if (url.empty()) continue;
      const auto limit = net::learned_host_limit(db, url, now);
      // Keeps the minimum: limits of 8, none and 4 give 4.
      if (limit && (!cap || *limit < *cap)) cap = limit;
    }
    return cap;
  });
}

}  // namespace orvane::core
