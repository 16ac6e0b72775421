#pragma once
// Sync checks of finished downloads marked for sync: the server's validators against the stored
// ones, and a new download of the file when they differ. A pass runs in the background and reports
// through log lines and "download.updated" only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db/database.hpp"
#include "core/db/sqlite.hpp"
#include "core/transfer/job.hpp"
#include "proto/error.hpp"

namespace orvane::core {

// How often the dispatcher starts a pass of its own.
inline constexpr std::int64_t kSyncEveryMs = 600'000;

// One download due for a check, as stored.
struct SyncRow {
  std::string id;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> synced_at;
};

proto::Result<SyncRow> sync_row(const Statement& row);

enum class SyncComparison : std::uint8_t { Unchanged, Changed, NothingToCompare };

// Only validators known on both sides count; weak markers of ETags are ignored.
SyncComparison validators_match(const SyncRow& stored, const ProbeResult& fresh);

// The time a download rests after a check, from `sync.interval_hours`: a whole number of hours
// (0 counts as 1), anything else 24.
std::int64_t sync_interval_ms(std::optional<std::uint64_t> hours);

// The completed downloads marked for sync that a pass checks: those of `ids` when given (due or
// not; an empty list is none), else those never checked or checked before `cutoff` (Unix ms). None
// when the query fails.
std::optional<std::vector<SyncRow>> select_sync_rows(Database& db, const std::optional<std::vector<std::string>>& ids,
                                                     std::int64_t cutoff);

}  // namespace orvane::core
