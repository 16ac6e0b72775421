#pragma once
// The connection caps that servers taught earlier runs (429/503 beyond a count), kept per host in
// the database: stored when a run ends, applied when the next download to that host starts.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace orvane::core {

class ManagerCore;
struct TaskProgress;

// Keeps the count of connections the server allowed during the run, if it refused any beyond it,
// for the host of `connected_url` (where the run's ranges went).
void remember_learned_limit(ManagerCore& manager, std::string_view connected_url, const TaskProgress& progress);

// The smallest cap known for the hosts of `urls` (empty ones skipped), if any.
std::optional<std::uint32_t> learned_connection_cap(ManagerCore& manager, std::initializer_list<std::string_view> urls);

}  // namespace orvane::core
