/*
 * Decides which finished downloads to check against their server and whether the server's copy has
 * changed. select_sync_rows runs one fixed query, has sync_row turn each result row into a
 * SyncRow, and drops the rows that are not wanted in memory. validators_match then weighs such a
 * row against a fresh probe, and sync_interval_ms gives the resting time between checks. The
 * functions share no state beyond constants, so they can be called in any order.
 */
#include "core/sync/sync.hpp"

#include <algorithm>
#include <limits>

#include "core/db/rows.hpp"

namespace orvane::core {
namespace {

// sync_row reads these columns by position, 0 to 4; a change of their order must be made there
// too.
constexpr std::string_view kSelectDue =
    "SELECT id, etag, last_modified, size, synced_at FROM downloads WHERE sync=1 AND state='completed'";
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::uint64_t kDefaultIntervalHours = 24;

// The marker may be repeated, so W/W/"a" and "a" compare as equal. The result points into the
// argument and must not outlive it.
std::string_view without_weak_markers(std::string_view etag) {
  while (etag.starts_with("W/")) etag.remove_prefix(2);
  return etag;
}

// Folds one comparison into the outcome so far.
template <class T, class Same>
void compare(const std::optional<T>& stored, const std::optional<T>& fresh, Same same, bool& compared, bool& differs) {
  // A value missing on either side is no evidence: neither flag moves.
  if (!stored || !fresh) return;
  compared = true;
  if (!same(*stored, *fresh)) differs = true;
}

bool kept(const SyncRow& row, const std::optional<std::vector<std::string>>& ids, std::int64_t cutoff) {
  // An id list replaces the cutoff test, so a row checked a moment ago is still kept when asked
  // for.
  if (ids) return std::find(ids->begin(), ids->end(), row.id) != ids->end();
  // A check made exactly at the cutoff is not yet due.
  return !row.synced_at || *row.synced_at < cutoff;
}

}  // namespace

proto::Result<SyncRow> sync_row(const Statement& row) {
  SyncRow out;
  auto id = row.column_text(0);
  if (!id) return std::unexpected(id.error());
  out.id = std::move(*id);
  // Two layers: the outer result tells whether the read worked, the inner optional whether the
  // column holds a value.
  auto etag = row.column_optional_text(1);
  if (!etag) return std::unexpected(etag.error());
  out.etag = std::move(*etag);
  auto last_modified = row.column_optional_text(2);
  if (!last_modified) return std::unexpected(last_modified.error());
  out.last_modified = std::move(*last_modified);
  auto size = row.column_optional_int64(3);
  if (!size) return std::unexpected(size.error());
  out.size = *size;
  auto synced_at = row.column_optional_int64(4);
  if (!synced_at) return std::unexpected(synced_at.error());
  out.synced_at = *synced_at;
  return out;
}

SyncComparison validators_match(const SyncRow& stored, const ProbeResult& fresh) {
  bool compared = false;
  bool differs = false;
  compare(stored.etag, fresh.etag,
          [](const std::string& a, const std::string& b) { return without_weak_markers(a) == without_weak_markers(b); },
          compared, differs);
  compare(stored.last_modified, fresh.last_modified, std::equal_to<std::string>(), compared, differs);
  std::optional<std::uint64_t> stored_size;
  // A negative size counts as unknown; the cast would turn it into a huge one and report a change.
  if (stored.size && *stored.size >= 0) stored_size = static_cast<std::uint64_t>(*stored.size);
  compare(stored_size, fresh.size, std::equal_to<std::uint64_t>(), compared, differs);
  if (!compared) return SyncComparison::NothingToCompare;
  // One difference outweighs any agreement: equal ETags with sizes 10 and 12 give Changed.
  return differs ? SyncComparison::Changed : SyncComparison::Unchanged;
}

std::int64_t sync_interval_ms(std::optional<std::uint64_t> hours) {
  const std::uint64_t h = std::max<std::uint64_t>(hours.value_or(kDefaultIntervalHours), 1);
  // An interval past the range of milliseconds rests for as long as they reach.
  constexpr auto kMaxHours = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kHourMs);
  // The cap comes before the multiplication, which could otherwise overflow; 24 hours give
  // 86,400,000.
  return static_cast<std::int64_t>(std::min(h, kMaxHours)) * kHourMs;
}

std::optional<std::vector<SyncRow>> select_sync_rows(Database& db, const std::optional<std::vector<std::string>>& ids,
                                                     std::int64_t cutoff) {
  auto stmt = db.prepare(kSelectDue);
  if (!stmt) return std::nullopt;
  auto rows = read_rows(*stmt, &sync_row);
  if (!rows) return std::nullopt;
  std::erase_if(*rows, [&](const SyncRow& row) { return !kept(row, ids, cutoff); });
  return std::move(*rows);
}

}  // namespace orvane::core
