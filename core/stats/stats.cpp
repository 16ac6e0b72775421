/*
 * Keeps per-day traffic counters in two tables and turns them into the statistics report. Traffic
 * and finished files are both upserted under the local day's text, and failures of those counter
 * statements are dropped. The report first builds empty buckets from their start days, then reads
 * both tables from the oldest start onwards in one database call, adding daily rows to their
 * buckets and collecting hosts and categories for the whole period. Averages and ranking are
 * worked out afterwards, outside that call. Matching rows to buckets relies on day texts sorting
 * in date order.
 */
#include "core/stats/stats.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "base/time.hpp"
#include "base/url.hpp"
#include "core/db/rows.hpp"
#include "core/db/transaction.hpp"
#include "core/quota/quota.hpp"

namespace orvane::core {
namespace {

// Limits the hosts in the report only; categories are listed in full.
constexpr std::size_t kTopHosts = 10;

std::string today_text(TrafficHost& host) { return base::date_text(base::local_date(host.unix_seconds())); }

// Columns are signed, so a negative value counts as 0 instead of wrapping to a huge unsigned one.
std::uint64_t non_negative(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

// Clamps before narrowing: 5,000,000,000 gives 4,294,967,295 rather than its low 32 bits.
std::uint32_t file_count(std::int64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(non_negative(v), UINT32_MAX)); }

// A report bucket while it is being summed. The active seconds stay beside the record until
// `stats_report` divides the bytes by them.
struct Bucket {
  proto::StatsBucket record;
  std::uint64_t active_secs = 0;
};

using KeyTable = std::map<std::string, proto::StatsKey>;

// None when the query fails or the category no longer exists; the file is then counted without a
// category.
std::optional<std::string> category_name(Database& db, std::int64_t category_id) {
  const std::array<BoundValue, 1> values{category_id};
  auto st = db.prepare("SELECT name FROM categories WHERE id=?1");
  if (!st || !st->bind_all(values)) return std::nullopt;
  // The first test is a failed step, the second a query that found no row.
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto name = st->column_text(0);
  return name ? std::optional<std::string>(std::move(*name)) : std::nullopt;
}

void add_breakdown(Database& db, const std::string& day, std::string_view kind, const std::string& key,
                   std::int64_t bytes) {
  // The key is (day, kind, key), and `?4` serves both the insert and the update. Two files of 100
  // and 50 bytes from one host on one day leave a single row with 150 bytes and 2 files.
  const std::array<BoundValue, 4> values{day, std::string(kind), key, bytes};
  (void)execute(db,
                "INSERT INTO stats_breakdown (day, kind, key, bytes, files) VALUES (?1, ?2, ?3, ?4, 1) "
                "ON CONFLICT(day, kind, key) DO UPDATE SET bytes = bytes + ?4, files = files + 1",
                values);
}

// The newest bucket that starts on or before `day`; the query keeps every row after the first.
Bucket& bucket_of(std::vector<Bucket>& buckets, const std::string& day) {
  // Goes from newest to oldest, so the first start that is not after `day` is the right bucket.
  // With weekly starts a Wednesday lands on its own Monday, and a day later than today lands in
  // the newest bucket.
  for (auto it = buckets.rbegin(); it != buckets.rend(); ++it) {
    if (it->record.start <= day) return *it;
  }
  // Needs at least one bucket, which every period of `stats_bucket_starts` provides.
  return buckets.front();
}

// Each row of `sql`, whose one parameter is the first day to count, through the project's row reader.
template <class F>
proto::Result<void> for_each_row_since(Database& db, const char* sql, const std::string& first, F&& f) {
  const std::array<BoundValue, 1> values{first};
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto bound = st->bind_all(values); !bound) return bound;
  return for_each_row(*st, std::forward<F>(f));
}

// Adds to buckets that already exist, so days without a row simply leave zeros. On an error the
// buckets may be half filled; `stats_report` then discards them.
proto::Result<void> read_days(Database& db, const std::string& first, std::vector<Bucket>& buckets) {
  return for_each_row_since(db, "SELECT day, bytes, files, active_secs FROM stats_daily WHERE day >= ?1", first,
                            [&](const Statement& st) -> proto::Result<void> {
                              auto day = st.column_text(0);
                              auto bytes = st.column_int64(1);
                              auto files = st.column_int64(2);
                              auto secs = st.column_int64(3);
                              if (!day) return std::unexpected(day.error());
                              if (!bytes) return std::unexpected(bytes.error());
                              if (!files) return std::unexpected(files.error());
                              if (!secs) return std::unexpected(secs.error());
                              auto& b = bucket_of(buckets, *day);
                              b.record.bytes += non_negative(*bytes);
                              b.record.files += file_count(*files);
                              b.active_secs += non_negative(*secs);
                              return {};
                            });
}

proto::Result<void> read_breakdown(Database& db, const std::string& first, KeyTable& hosts, KeyTable& categories) {
  return for_each_row_since(
      db, "SELECT kind, key, sum(bytes), sum(files) FROM stats_breakdown WHERE day >= ?1 GROUP BY kind, key", first,
      [&](const Statement& st) -> proto::Result<void> {
        auto kind = st.column_text(0);
        auto key = st.column_text(1);
        auto bytes = st.column_int64(2);
        auto files = st.column_int64(3);
        if (!kind) return std::unexpected(kind.error());
        if (!key) return std::unexpected(key.error());
        if (!bytes) return std::unexpected(bytes.error());
        if (!files) return std::unexpected(files.error());
        // Anything that is not "host" goes to the categories; `count_finished_row` writes only
        // these two kinds.
        auto& table = *kind == "host" ? hosts : categories;
        // Plain assignment is enough, because the grouping yields each kind and key once.
        table[*key] = proto::StatsKey{*key, non_negative(*bytes), file_count(*files)};
        return {};
      });
}

// Most bytes first, equal bytes by name.
std::vector<proto::StatsKey> ranked(const KeyTable& table, std::size_t keep) {
  std::vector<proto::StatsKey> out;
  for (const auto& [key, entry] : table) out.push_back(entry);
  // The map hands over its entries in key order and the stable sort keeps that order for ties:
  // a=5, b=9, c=5 becomes b, a, c.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  if (out.size() > keep) out.resize(keep);
  return out;
}

// A bucket without traffic has 0 seconds, so the check prevents a division by zero.
std::uint64_t per_second(std::uint64_t bytes, std::uint64_t seconds) { return seconds == 0 ? 0 : bytes / seconds; }

}  // namespace

void add_stats_bytes(TrafficHost& host, std::uint64_t bytes) {
  // Idle seconds must not reach `active_secs`, or they would pull the average speed down.
  if (bytes == 0) return;
  // Each call also adds one active second whatever its byte count, so it stands for exactly one
  // second of traffic. The bytes are clamped to fit the signed column.
  const std::array<BoundValue, 2> values{today_text(host), static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX))};
  host.with_database([&](Database& db) {
    (void)execute(db,
                  "INSERT INTO stats_daily (day, bytes, active_secs) VALUES (?1, ?2, 1) "
                  "ON CONFLICT(day) DO UPDATE SET bytes = bytes + ?2, active_secs = active_secs + 1",
                  values);
  });
}

std::optional<std::string> stats_host_key(std::string_view url) {
  const auto parsed = base::Url::parse(url);
  // A file without a usable host still counts for its day and its category.
  if (!parsed || parsed->hostname().empty()) return std::nullopt;
  std::string_view host = parsed->hostname();
  while (host.starts_with("www.")) host.remove_prefix(4);
  std::string key(host);
  for (auto& c : key) {
    // Changes ASCII letters only, independent of the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

void count_finished_file(TrafficHost& host, const std::string& id) {
  (void)count_finished_file(host, id, [](Database&) { return proto::Result<void>{}; });
}

void count_finished_row(Database& db, std::int64_t unix_seconds, const proto::Download& download) {
  const auto day = base::date_text(base::local_date(unix_seconds));
  const auto host_key = stats_host_key(download.url);
  // The known size is preferred, else the bytes downloaded. They go to the breakdown only; the
  // daily bytes come from `add_stats_bytes`, so the two sums need not agree.
  const auto bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(download.size.value_or(download.downloaded), INT64_MAX));
  std::optional<std::string> category;
  if (download.category_id) category = category_name(db, *download.category_id);
  const std::array<BoundValue, 1> values{day};
  (void)execute(db, "INSERT INTO stats_daily (day, files) VALUES (?1, 1) ON CONFLICT(day) DO UPDATE SET files = files + 1",
                values);
  if (host_key) add_breakdown(db, day, "host", *host_key, bytes);
  if (category) add_breakdown(db, day, "category", *category, bytes);
}

proto::Result<void> count_finished_file(TrafficHost& host, const std::string& id,
                                        const std::function<proto::Result<void>(Database&)>& also) {
  // The download and the clock are read before the database call, whose callback then works only
  // on `db`.
  auto download = host.get_download(id);
  const auto now = host.unix_seconds();
  proto::Result<void> result;
  host.with_database([&](Database& db) {
    // The counters of one file in one commit. Best effort like each of its statements: without a
    // transaction they still count one by one.
    auto tx = Transaction::begin(db);
    if (download) count_finished_row(db, now, *download);
    result = also(db);
    if (tx) {
      // A failed commit replaces whatever `also` returned, since its write was not stored.
      if (auto committed = tx->commit(); !committed) result = std::unexpected(std::move(committed.error()));
    }
  });
  return result;
}

std::vector<std::string> stats_bucket_starts(proto::StatsPeriod period, std::int64_t now) {
  const auto today = base::local_date(now);
  std::vector<std::string> starts;
  switch (period) {
    case proto::StatsPeriod::Daily:
      // Counting 29 down to 0 gives 30 days, today included.
      for (int back = 29; back >= 0; --back) starts.push_back(base::date_text(base::add_days(today, -back)));
      break;
    case proto::StatsPeriod::Weekly: {
      // On a Thursday this goes back 3 days; the loop then starts 77 days before that Monday.
      const auto monday = base::add_days(today, -base::days_since_monday(today));
      for (int back = 11; back >= 0; --back) starts.push_back(base::date_text(base::add_days(monday, -7 * back)));
      break;
    }
    case proto::StatsPeriod::Monthly:
      for (int back = 11; back >= 0; --back) {
        // Months counted from year 0, so that going back crosses year ends by itself.
        const int index = today.year * 12 + (today.month - 1) - back;
        // For March 2024 and `back` 11 the index is 24290 - 11 = 24279, which gives year 2023 and
        // month 3 + 1, April.
        starts.push_back(base::date_text({index / 12, index % 12 + 1, 1}));
      }
      break;
  }
  return starts;
}

proto::Result<proto::StatsReport> stats_report(TrafficHost& host, proto::StatsPeriod period) {
  std::vector<Bucket> buckets;
  for (auto& start : stats_bucket_starts(period, host.unix_seconds())) buckets.push_back({{std::move(start), 0, 0, 0}, 0});
  KeyTable hosts;
  KeyTable categories;
  proto::Result<void> read;
  host.with_database([&](Database& db) {
    read = read_days(db, buckets.front().record.start, buckets);
    // Skipped when the daily rows failed, so the first error is the one returned.
    if (read) read = read_breakdown(db, buckets.front().record.start, hosts, categories);
  });
  if (!read) return std::unexpected(read.error());

  proto::StatsReport report;
  report.period = period;
  std::uint64_t active = 0;
  for (auto& b : buckets) {
    b.record.avg_speed = per_second(b.record.bytes, b.active_secs);
    report.total_bytes += b.record.bytes;
    report.total_files += b.record.files;
    active += b.active_secs;
    report.buckets.push_back(std::move(b.record));
  }
  // Divides the totals instead of averaging the buckets: 100 bytes in 1 s and 100 bytes in 4 s
  // give 200 / 5 = 40.
  report.avg_speed = per_second(report.total_bytes, active);
  report.hosts = ranked(hosts, kTopHosts);
  report.categories = ranked(categories, SIZE_MAX);
  report.quota = quota_info(host);
  return report;
}

}  // namespace orvane::core
