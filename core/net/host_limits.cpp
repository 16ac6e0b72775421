/*
 * Stores how many connections a host accepts and reads that number back while it is fresh. Both
 * directions reduce the address to the same key through `host_key`, then run one prepared
 * statement. Failures are quiet: a lookup gives none, a store is skipped.
 */
#include "core/net/host_limits.hpp"

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/db/rows.hpp"
#include "core/log/log.hpp"
#include "core/log/targets.hpp"

namespace orvane::core::net {
namespace {

// A row with `learned` 0 does not expire; others count only while younger than the window.
constexpr std::string_view kLookup =
    "SELECT max_conn FROM host_limits WHERE host=?1 AND (learned=0 OR learned > ?2)";
// While the old row is fresh the smaller limit wins: stored 4, new 8 keeps 4 but renews the time.
// Once it has expired, 8 replaces it. `coalesce` is needed because `min` with a NULL gives NULL.
// Rows with `learned` 0 stay untouched.
constexpr std::string_view kRemember =
    "INSERT INTO host_limits (host, max_conn, learned) VALUES (?1, ?2, ?3)\n"
    "         ON CONFLICT(host) DO UPDATE SET max_conn = CASE WHEN learned > ?3 - ?4 THEN min(coalesce(max_conn, ?2), "
    "?2) ELSE ?2 END, learned = ?3\n"
    "         WHERE learned <> 0";

}  // namespace

std::optional<std::string> host_key(std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed || parsed->hostname().empty()) return std::nullopt;
  return base::ascii_lower(parsed->hostname());
}

std::optional<std::uint32_t> learned_host_limit(Database& db, std::string_view url, std::int64_t now) {
  const auto host = host_key(url);
  if (!host) return std::nullopt;
  auto stmt = db.prepare(kLookup);
  if (!stmt || !stmt->bind_text(1, *host) || !stmt->bind_int64(2, now - kHostLimitWindow)) return std::nullopt;
  auto row = read_first_row(*stmt, [](const Statement& row) { return row.column_optional_int64(0); });
  const auto value = row ? row->value_or(std::nullopt) : std::nullopt;  // no row, NULL and errors alike
  if (!value) return std::nullopt;
  const std::int64_t v = *value;
  if (v < 1) return 1;
  // Clamped at both ends so the narrowing cannot wrap: 0 gives 1, and 5000000000 gives 4294967295.
  return static_cast<std::uint32_t>(std::min<std::int64_t>(v, UINT32_MAX));
}

void remember_host_limit(Database& db, std::string_view url, std::uint32_t count, std::int64_t now) {
  const auto host = host_key(url);
  if (!host) return;
  auto stmt = db.prepare(kRemember);
  if (!stmt) return;
  const BoundValue values[] = {*host, static_cast<std::int64_t>(count), now, kHostLimitWindow};
  if (!stmt->bind_all(values) || !stmt->run()) return;
  orvane::log::info(log_target::kNet, "server limits connections; remembered for next time",
            {{"host", *host}, {"max", std::to_string(count)}});
}

}  // namespace orvane::core::net
