/*
 * Remembers how many connections a host accepts and answers that question for later downloads.
 * Both directions reduce the address to the key from host_key, so they meet on the same row. Reads
 * go through a memoized copy of the whole table and check the age on each call, while writes are a
 * single upsert that decides in SQL between the old and the new count. Database failures are
 * swallowed on both paths: a lookup then yields no limit, and a write is dropped.
 */
#include "core/db/host_limits.hpp"

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/db/rows.hpp"
#include "core/db/table_memo.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvane::core::net {
namespace {

constexpr std::string_view kSelectAll = "SELECT host, max_conn, learned FROM host_limits";
// In the conflict branch the bare column names mean the stored row. With 8 stored a day ago, a new
// count of 4 gives 4, while 12 keeps 8; after the window 12 would replace it. In each case learned
// becomes now, so the window starts again. The coalesce is needed because SQLite's min() returns
// NULL if one argument is NULL. The final WHERE leaves rows with learned 0 untouched.
constexpr std::string_view kRemember =
    "INSERT INTO host_limits (host, max_conn, learned) VALUES (?1, ?2, ?3)\n"
    "         ON CONFLICT(host) DO UPDATE SET max_conn = CASE WHEN learned > ?3 - ?4 THEN min(coalesce(max_conn, ?2), "
    "?2) ELSE ?2 END, learned = ?3\n"
    "         WHERE learned <> 0";

struct StoredLimit {
  std::optional<std::int64_t> max_conn;
  std::int64_t learned = 0;
};
using StoredLimits = std::map<std::string, StoredLimit, std::less<>>;

// A row that can't be read counts as no limit, as before.
proto::Result<StoredLimits> read_stored_limits(Database& db) {
  auto stmt = db.prepare(kSelectAll);
  if (!stmt) return std::unexpected(stmt.error());
  StoredLimits limits;
  (void)for_each_row(*stmt, [&](const Statement& row) {
    auto host = row.column_text(0);
    auto max_conn = row.column_optional_int64(1);
    auto learned = row.column_int64(2);
    // Tests whether the columns could be read, not whether max_conn has a value: a NULL count is
    // still stored, as an empty optional, and learned_host_limit turns it into no limit.
    if (host && max_conn && learned) limits.insert_or_assign(std::move(*host), StoredLimit{*max_conn, *learned});
  });
  return limits;
}

}  // namespace

std::optional<std::string> host_key(std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed || parsed->hostname().empty()) return std::nullopt;
  return base::ascii_lower(parsed->hostname());
}

std::optional<std::uint32_t> learned_host_limit(Database& db, std::string_view url, std::int64_t now) {
  const auto host = host_key(url);
  if (!host) return std::nullopt;
  // Looked up at every start: the table is kept until a limit is learned or changed.
  const auto limits = memoized<StoredLimits>(db, "host limits", {"host_limits"}, read_stored_limits);
  if (!limits) return std::nullopt;
  const auto it = (*limits)->find(*host);
  // A limit set by hand (learned 0) holds for good; a learned one for the window.
  if (it == (*limits)->end() || !it->second.max_conn) return std::nullopt;
  // Checked here and not when the table is loaded, so a memoized copy can't keep an expired limit
  // alive. A limit learned at 1000000 still holds at 1604799 and is gone at 1604800, the same
  // boundary as in kRemember.
  if (it->second.learned != 0 && it->second.learned <= now - kHostLimitWindow) return std::nullopt;
  const std::int64_t v = *it->second.max_conn;
  // A stored zero or negative count becomes 1, so the result never forbids connections altogether.
  if (v < 1) return 1;
  // Capped before the cast, since 4294967296 would otherwise wrap to 0.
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
