/*
 * Turns rows of the `downloads` table into records, lists and small structs, and renumbers a
 * queue. Full rows pass through `download_from_row`, which `read_download` and `read_downloads`
 * share; `get_download` and `list_downloads` wrap those two, holding the mutex for the SQL and
 * laying live counters over the result once it is released. The narrower readers run a statement
 * of their own and differ in how they treat failure: some hand the error on, others answer with
 * none or with the rows read so far. Apart from the two wrappers, locking is left to the caller,
 * and `place_in_queue` relies on the caller's transaction because it writes row by row.
 */
#include "core/db/downloads.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json/json.hpp"
#include "base/unicode.hpp"
#include "core/db/rows.hpp"
#include "core/secrets/url_secrets.hpp"

namespace orvane::core {
namespace {

using proto::Download;
using proto::DownloadKind;
using proto::DownloadState;

// The enumerator's number is the index into the name table, with no range check, so the enum and
// its table must keep the same order. The text has to equal what the `state` column stores, since
// `build_where` compares it there.
std::string state_text(DownloadState state) {
  return std::string(json::EnumNames<DownloadState>::names[static_cast<std::size_t>(state)]);
}

// Reads columns one after another and keeps the first error; later reads after a failure are harmless.
class ColumnReader {
 public:
  // Keeps a reference to the row, so the statement must stay on that row for as long as the reader
  // is used.
  explicit ColumnReader(const Statement& row) : row_(row) {}

  std::string text(int i) { return take(row_.column_text(i)); }
  std::optional<std::string> optional_text(int i) { return take(row_.column_optional_text(i)); }
  std::int64_t int64(int i) { return take(row_.column_int64(i)); }
  std::int32_t int32(int i) { return take(row_.column_int32(i)); }
  std::optional<std::int64_t> optional_int64(int i) { return take(row_.column_optional_int64(i)); }

  const std::optional<proto::EngineError>& error() const { return error_; }

 private:
  // A failed read yields an empty `T`, which lets the caller fill a whole record without a check
  // per column. That makes the values meaningless until `error()` has been looked at after the
  // last read.
  template <class T>
  T take(proto::Result<T> value) {
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value.error());
    return T{};
  }

  const Statement& row_;
  std::optional<proto::EngineError> error_;
};

// SQLite integers are signed, so the bits are reinterpreted rather than checked: a stored -1 comes
// out as 18446744073709551615. NULL stays none and is not turned into 0.
std::optional<std::uint64_t> as_unsigned(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// A condition and the values for its "?" marks. The marks are unnumbered and bind from left to
// right, so each one added to `sql` needs its value appended to `values` in the same order.
struct WhereClause {
  std::string sql;
  std::vector<BoundValue> values;
};

// Starts from "1=1" so that every filter can simply append " AND ...", and no filter at all is
// still valid SQL. Two states and category 3 give "1=1 AND state IN (?,?) AND category_id=?" with
// three values, the 3 last. Values are bound and not written into the text.
WhereClause build_where(const ListParams& params) {
  WhereClause where{"1=1", {}};
  // An empty list of states means no filter, the same as an absent one; it does not select
  // nothing.
  if (params.states && !params.states->empty()) {
    where.sql += " AND state IN (";
    for (std::size_t i = 0; i < params.states->size(); ++i) {
      where.sql += i == 0 ? "?" : ",?";
      where.values.emplace_back(state_text((*params.states)[i]));
    }
    where.sql += ")";
  }
  if (params.category) {
    where.sql += " AND category_id=?";
    where.values.emplace_back(*params.category);
  }
  if (params.queue) {
    where.sql += " AND queue_id=?";
    where.values.emplace_back(*params.queue);
  }
  if (params.search) {
    // Not escaped: "%" and "_" in the search keep their LIKE meaning.
    const auto trimmed = base::trim(*params.search);
    // A search of blanks only is dropped, as it would otherwise become a pattern that asks for
    // those blanks or for anything.
    if (!trimmed.empty()) {
      where.sql += " AND (filename LIKE ? OR url LIKE ?)";
      // One pattern fills two marks, file name and address, so it is copied once and then moved.
      // The search "iso" becomes "%iso%" and matches anywhere in either column.
      auto pattern = "%" + std::string(trimmed) + "%";
      where.values.emplace_back(pattern);
      where.values.emplace_back(std::move(pattern));
    }
  }
  return where;
}

// Counts the rows of the filter alone. It has to run before `read_downloads` appends the limit and
// the offset, because this statement has no marks for them.
proto::Result<std::uint64_t> count_rows(Database& db, const WhereClause& where) {
  auto count = db.prepare("SELECT count(*) FROM downloads WHERE " + where.sql);
  if (!count) return std::unexpected(count.error());
  if (auto bound = count->bind_all(where.values); !bound) return std::unexpected(bound.error());
  auto total = read_first_row(*count, [](const Statement& row) { return row.column_int64(0); });
  if (!total) return std::unexpected(total.error());
  // `count(*)` without grouping gives one row even for an empty table, so a missing row is
  // reported as a database error and not as a total of 0.
  if (!*total) return std::unexpected(proto::EngineError::db(std::string(kNoRowsText)));
  return static_cast<std::uint64_t>(**total);
}

}  // namespace

void overlay_live_progress(Download& download, const LiveProgressLookup& lookup) {
  // Calling an empty `std::function` throws, so a caller without live data may pass an empty one
  // and keep the stored numbers.
  if (!lookup) return;
  const auto live = lookup(download.id);
  if (!live) return;
  download.downloaded = live->downloaded;
  // Zero stands for a size not known yet; writing it would wipe out a size the row already has.
  if (live->size != 0) download.size = live->size;
}

// All or nothing: a single item that is not a string rejects the whole list, so `["a", 1]` gives
// none and not `["a"]`. An empty array is a valid, empty list.
std::optional<std::vector<std::string>> string_list_from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(parsed->size());
  for (auto& item : *parsed) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The numbers are positions in `kDownloadColumns`, so a column inserted there shifts every later
// index here. Columns are read without checks in between, and the error check at the end decides
// whether the record is handed out at all.
proto::Result<Download> download_from_row(const Statement& row) {
  ColumnReader r(row);
  Download d;
  d.id = r.text(0);
  // Shown without passwords, also those of rows stored before they were hidden.
  d.url = hide_password(r.text(1)).shown;
  d.final_url = r.optional_text(2);
  if (d.final_url) d.final_url = without_userinfo(*d.final_url);
  d.referer = r.optional_text(3);
  d.filename = r.text(4);
  d.dir = r.text(5);
  d.size = as_unsigned(r.optional_int64(6));
  d.downloaded = static_cast<std::uint64_t>(r.int64(7));
  // A state text that names no known state shows the download as failed instead of making the row,
  // and with it the whole page, unreadable.
  d.state = proto::parse_download_state(r.text(8)).value_or(DownloadState::Failed);
  d.error_code = r.optional_text(9);
  d.error_message = r.optional_text(10);
  d.mime = r.optional_text(11);
  d.resumable = r.int64(12) != 0;
  d.category_id = r.optional_int64(13);
  d.queue_id = r.optional_int64(14);
  d.priority = r.int32(15);
  // Keeps the low 32 bits, as the stored format always has.
  if (const auto connections = r.optional_int64(16))
    d.connections = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*connections));
  d.speed_limit = as_unsigned(r.optional_int64(17));
  d.description = r.optional_text(18);
  d.added_at = r.int64(19);
  d.completed_at = r.optional_int64(20);
  d.queue_order = r.optional_int64(21);
  // Falls back like the state does: an unknown kind is read as a plain HTTP download.
  d.kind = proto::parse_download_kind(r.text(22)).value_or(DownloadKind::Http);
  // Column 23 is the expression `post_body IS NOT NULL`, so this tells only that a body exists.
  // The bytes are not loaded for a list; `stored_post_body` reads them.
  d.post = r.int64(23) != 0;
  d.sync = r.int64(24) != 0;
  d.synced_at = r.optional_int64(25);
  if (const auto mirrors = r.optional_text(26))
    d.mirrors = string_list_from_json(*mirrors).value_or(std::vector<std::string>{});
  for (auto& mirror : d.mirrors) mirror = hide_password(mirror).shown;
  // Has to stay behind the last read through `r`, or a failure in a later column would slip out as
  // an empty value.
  if (r.error()) return std::unexpected(*r.error());
  return d;
}

proto::Result<std::vector<Download>> collect_download_rows(Statement& rows, std::size_t expected) {
  return read_rows(rows, download_from_row, expected);
}

proto::Result<Download> read_download(Database& db, std::string_view id) {
  auto select = db.prepare("SELECT " + std::string(kDownloadColumns) + " FROM downloads WHERE id=?1");
  if (!select) return std::unexpected(select.error());
  if (auto bound = select->bind_text(1, id); !bound) return std::unexpected(bound.error());
  auto download = read_first_row(*select, download_from_row);
  if (!download) return std::unexpected(download.error());
  // Two layers are told apart here: the outer result carries a database failure, the inner
  // optional is empty when no row has this id.
  if (!*download) return std::unexpected(proto::EngineError::not_found(std::string(id)));
  return std::move(**download);
}

// Uses plain "?" for the limit and the offset so that they bind after however many values the
// filter brings. With three filter values they are the fourth and fifth.
std::string list_page_sql(std::string_view where) {
  return "SELECT " + std::string(kDownloadColumns) + " FROM downloads WHERE " + std::string(where) + " ORDER BY " +
         std::string(kListOrder) + " LIMIT ? OFFSET ?";
}

// Counts first, then reuses the same filter for the page with the limit and the offset appended to
// its values. The total therefore covers all matching rows, not just the page. The two statements
// agree only if nothing writes between them, which is why the caller keeps the lock across both.
proto::Result<proto::ListResult> read_downloads(Database& db, const ListParams& params) {
  auto where = build_where(params);
  auto total = count_rows(db, where);
  if (!total) return std::unexpected(total.error());

  where.values.emplace_back(static_cast<std::int64_t>(params.limit.value_or(kDefaultListLimit)));
  where.values.emplace_back(static_cast<std::int64_t>(params.offset.value_or(0)));
  auto page = db.prepare(list_page_sql(where.sql));
  if (!page) return std::unexpected(page.error());
  if (auto bound = page->bind_all(where.values); !bound) return std::unexpected(bound.error());
  // The page's rows are known from the count: room for them at once, not a copy per doubling.
  const std::uint64_t offset = params.offset.value_or(0);
  // Both numbers are unsigned, so an offset past the end must not be subtracted. A total of 250
  // with offset 200 and limit 100 reserves room for 50 rows; offset 300 reserves none instead of a
  // huge wrapped number.
  const std::uint64_t left = *total > offset ? *total - offset : 0;
  auto items = collect_download_rows(*page, static_cast<std::size_t>(std::min<std::uint64_t>(left, params.limit.value_or(kDefaultListLimit))));
  if (!items) return std::unexpected(items.error());
  return proto::ListResult{std::move(*items), *total};
}

proto::Result<Download> get_download(Database& db, std::mutex& db_mutex, std::string_view id,
                                     const LiveProgressLookup& lookup) {
  // The lambda limits the guard to the read: the mutex is free again before `lookup` runs, so a
  // lookup that waits for a lock of its own does not hold up the database.
  auto download = [&] {
    std::lock_guard guard(db_mutex);
    return read_download(db, id);
  }();
  if (download) overlay_live_progress(*download, lookup);
  return download;
}

// Rows are filtered, ordered and counted by their stored values; the overlay then changes only the
// numbers of the rows already picked. The lookups run after the lambda has released the mutex.
proto::Result<proto::ListResult> list_downloads(Database& db, std::mutex& db_mutex, const ListParams& params,
                                                const LiveProgressLookup& lookup) {
  auto result = [&] {
    std::lock_guard guard(db_mutex);
    return read_downloads(db, params);
  }();
  if (result) {
    for (auto& item : result->items) overlay_live_progress(item, lookup);
  }
  return result;
}

namespace {

// One text column of the row `id`; none for a missing row, NULL or any failure.
std::optional<std::string> optional_text_of(Database& db, std::string_view sql, const std::string& id) {
  auto st = db.prepare(sql);
  if (!st || !st->bind_text(1, id)) return std::nullopt;
  auto text = read_first_row(*st, [](const Statement& row) { return row.column_optional_text(0); });
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// Runs a query whose first column is a text id and keeps the row order. Unlike the best-effort
// readers below, one failing row fails the whole list.
proto::Result<std::vector<std::string>> collect_ids(Database& db, std::string_view sql,
                                                    std::span<const BoundValue> values) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(values); !b) return std::unexpected(b.error());
  return read_rows(*st, [](const Statement& row) { return row.column_text(0); });
}

}  // namespace

std::optional<std::string> stored_media_json(Database& db, const std::string& id) {
  return optional_text_of(db, "SELECT media_json FROM downloads WHERE id=?1", id);
}

std::optional<std::string> stored_headers_json(Database& db, const std::string& id) {
  return optional_text_of(db, "SELECT headers_json FROM downloads WHERE id=?1", id);
}

std::optional<std::string> stored_torrent_files(Database& db, const std::string& id) {
  return optional_text_of(db, "SELECT torrent_files FROM downloads WHERE id=?1", id);
}

// Compares the stored address text exactly, so another spelling of the same address is not found.
// Without an ORDER BY, which of several equal rows is given is left open.
std::optional<std::string> torrent_download_with_url(Database& db, const std::string& url) {
  return optional_text_of(db, "SELECT id FROM downloads WHERE url=?1 AND kind='torrent' LIMIT 1", url);
}

std::optional<std::string> stored_proxy(Database& db, const std::string& id) {
  return optional_text_of(db, "SELECT proxy FROM downloads WHERE id=?1", id);
}

// The condition in the SQL makes a missing row and a row without a body look alike: both give
// none. An empty body that is not NULL still counts as a body.
proto::Result<std::optional<StoredPostBody>> stored_post_body(Database& db, const std::string& id) {
  auto st = db.prepare("SELECT post_body, post_type FROM downloads WHERE id=?1 AND post_body IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_text(1, id); !b) return std::unexpected(b.error());
  return read_first_row(*st, [](const Statement& row) -> proto::Result<StoredPostBody> {
    auto body = row.column_blob(0);
    if (!body) return std::unexpected(body.error());
    auto type = row.column_text(1);
    if (!type) return std::unexpected(type.error());
    return StoredPostBody{std::move(*body), std::move(*type)};
  });
}

std::optional<StoredChecksum> stored_checksum(Database& db, const std::string& id) {
  auto st = db.prepare("SELECT checksum_algo, checksum FROM downloads WHERE id=?1 AND checksum IS NOT NULL");
  if (!st || !st->bind_text(1, id)) return std::nullopt;
  auto checksum = read_first_row(*st, [](const Statement& row) -> proto::Result<StoredChecksum> {
    auto algo = row.column_text(0);
    auto digest = row.column_text(1);
    // Both columns are needed, and the algorithm's error wins when both fail. The caller below
    // turns either into none.
    if (!algo || !digest) return std::unexpected(algo ? digest.error() : algo.error());
    return StoredChecksum{std::move(*algo), std::move(*digest)};
  });
  if (!checksum || !*checksum) return std::nullopt;
  return std::move(**checksum);
}

StoredAddresses stored_addresses(Database& db, const std::string& id) {
  auto st = db.prepare("SELECT url, mirrors FROM downloads WHERE id=?1");
  if (!st || !st->bind_text(1, id)) return {};
  // Each column on its own: one that cannot be read stays none.
  auto addresses = read_first_row(*st, [](const Statement& row) -> proto::Result<StoredAddresses> {
    StoredAddresses out;
    if (auto text = row.column_optional_text(0); text) out.url = *text;
    if (auto text = row.column_optional_text(1); text) out.mirrors_json = *text;
    return out;
  });
  if (!addresses || !*addresses) return {};
  return std::move(**addresses);
}

// The indexes follow the SELECT list: 0 and 1 the POST body and its type, 2 the headers, 3 and 4
// the addresses, then torrent files, media and proxy. A failed prepare, bind or step fails the
// call, while a single bad column does not.
proto::Result<JobColumns> stored_job_columns(Database& db, const std::string& id) {
  auto st = db.prepare("SELECT post_body, post_type, headers_json, url, mirrors, torrent_files, media_json, proxy "
                       "FROM downloads WHERE id=?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_text(1, id); !b) return std::unexpected(b.error());
  auto columns = read_first_row(*st, [](const Statement& row) -> proto::Result<JobColumns> {
    // Folds an unreadable column into none, so that it does not cost the caller the other columns.
    const auto text = [&](int index) -> std::optional<std::string> {
      auto value = row.column_optional_text(index);
      return value ? std::move(*value) : std::nullopt;
    };
    JobColumns out;
    // Takes the place of the `IS NOT NULL` condition in `stored_post_body`: here the row must come
    // back even without a body, since the other columns are wanted too. `post` then keeps its
    // default, a success holding none.
    if (!row.column_is_null(0)) {
      auto body = row.column_blob(0);
      auto type = row.column_text(1);
      if (!body || !type) {
        // Stored in `post` and not returned, so the caller still gets the other columns and can
        // decide itself what a lost body means.
        out.post = std::unexpected(body ? type.error() : body.error());
      } else {
        out.post = std::optional<StoredPostBody>(StoredPostBody{std::move(*body), std::move(*type)});
      }
    }
    out.headers_json = text(2);
    out.addresses = {text(3), text(4)};
    out.torrent_files = text(5);
    out.media_json = text(6);
    out.proxy = text(7);
    return out;
  });
  if (!columns) return std::unexpected(columns.error());
  return *columns ? std::move(**columns) : JobColumns{};
}

// None says that no row could be read at all. Within a row each field keeps its own result, so a
// caller can tell a NULL column from one that failed to read.
std::optional<SecretColumns> stored_secret_columns(Database& db, const std::string& id) {
  auto st = db.prepare("SELECT headers_json, proxy, url, mirrors FROM downloads WHERE id=?1");
  if (!st || !st->bind_text(1, id)) return std::nullopt;
  auto columns = read_first_row(*st, [](const Statement& row) -> proto::Result<SecretColumns> {
    return SecretColumns{row.column_optional_text(0), row.column_optional_text(1), row.column_optional_text(2),
                         row.column_optional_text(3)};
  });
  if (!columns || !*columns) return std::nullopt;
  return std::move(**columns);
}

// Queued and failed rows are not in this list, as they were not under way.
proto::Result<std::vector<std::string>> read_interrupted_ids(Database& db) {
  return collect_ids(db,
                     "SELECT id FROM downloads WHERE state IN "
                     "('pending','probing','downloading','retrying','merging','verifying')",
                     {});
}

// The limit is exclusive, and a completed row whose `completed_at` is NULL is not selected,
// because comparing NULL is not true in SQL.
std::vector<std::string> read_completed_before(Database& db, std::int64_t cutoff_ms) {
  std::vector<std::string> ids;
  auto st = db.prepare("SELECT id FROM downloads WHERE state='completed' AND completed_at < ?1");
  if (!st || !st->bind_int64(1, cutoff_ms)) return ids;
  // Best effort: the rows read before a failing step are still cleaned.
  (void)for_each_row(*st, [&](const Statement& row) {
    if (auto id = row.column_text(0)) ids.push_back(std::move(*id));
  });
  return ids;
}

std::optional<std::vector<IdAndUrl>> read_offline_failures(Database& db, std::int64_t since_ms) {
  auto st = db.prepare(
      "SELECT id, url FROM downloads WHERE state='failed' AND error_code IN ('network','connect','timeout','truncated') "
      "AND last_try_at > ?1");
  if (!st) return std::nullopt;
  std::vector<IdAndUrl> failed;
  // A failed bind gives an empty list, so none is left to mean that the statement could not be
  // prepared.
  if (!st->bind_int64(1, since_ms)) return failed;
  // Best effort: the rows read before a failing step are still tried.
  (void)for_each_row(*st, [&](const Statement& row) {
    auto id = row.column_text(0);
    auto url = row.column_text(1);
    if (id && url) failed.emplace_back(std::move(*id), std::move(*url));
  });
  return failed;
}

namespace {

// Shared by the two readers below, so both must select `dir` first and `filename` second. A row
// with either one unreadable is an error, not a half-filled pair.
proto::Result<DirAndName> dir_and_name(const Statement& row) {
  auto row_dir = row.column_text(0);
  auto name = row.column_text(1);
  if (!row_dir || !name) return std::unexpected(row_dir ? name.error() : row_dir.error());
  return DirAndName{std::move(*row_dir), std::move(*name)};
}

}  // namespace

proto::Result<std::vector<DirAndName>> read_other_unfinished_names(Database& db, const std::string& id,
                                                                   const std::string& dir, bool any_dir) {
  // `any_dir` is bound as 0 or 1: with 1 the bracket is true for every row and `dir` no longer
  // matters. Completed rows are left out.
  auto st = db.prepare("SELECT dir, filename FROM downloads WHERE id<>?1 AND state<>'completed' AND (dir=?2 OR ?3)");
  if (!st) return std::unexpected(st.error());
  const std::array<BoundValue, 3> values{id, dir, static_cast<std::int64_t>(any_dir)};
  if (auto bound = st->bind_all(values); !bound) return std::unexpected(bound.error());
  return read_rows(*st, dir_and_name);
}

proto::Result<std::vector<DirAndName>> read_other_unfinished_names_among(Database& db, const std::string& id,
                                                                         const std::string& dir, bool any_dir,
                                                                         const std::vector<std::string>& names,
                                                                         std::size_t long_name, bool earlier_only) {
  // Must equal the number of marks in the `IN` list. A change also moves ?10 and ?11, the size of
  // `values` and the indexes 9 and 10.
  constexpr std::size_t kNames = 6;
  // An empty list would make `names.size() - 1` wrap in the padding below, and a seventh name
  // would be left out of the query unnoticed.
  if (names.empty() || names.size() > kNames) return std::unexpected(proto::EngineError::invalid("one to six names"));
  // The cast to BLOB makes `length` count bytes; on text it counts characters, so "é" would be 1
  // instead of 2. With ?11 set, a row is dropped when `id`'s own row comes before it by
  // `added_at`, then `rowid`: an own row at (1000, 7) drops (1000, 9) and keeps (1000, 5). If `id`
  // has no row yet, nothing is dropped.
  auto st = db.prepare(
      "SELECT dir, filename FROM downloads WHERE id<>?1 AND state<>'completed' AND (dir=?2 OR ?3) "
      "AND (filename IN (?4,?5,?6,?7,?8,?9) OR length(CAST(filename AS BLOB))>?10) "
      "AND (NOT ?11 OR NOT EXISTS (SELECT 1 FROM downloads me WHERE me.id=?1 "
      "AND (me.added_at, me.rowid) < (downloads.added_at, downloads.rowid)))");
  if (!st) return std::unexpected(st.error());
  std::array<BoundValue, 11> values{id, dir, static_cast<std::int64_t>(any_dir)};
  // Repeats the last name to fill the unused marks: `a`, `b` binds as `a, b, b, b, b, b`.
  // Duplicates in an `IN` list do not change what matches.
  for (std::size_t i = 0; i < kNames; ++i) values[3 + i] = names[std::min(i, names.size() - 1)];
  values[9] = static_cast<std::int64_t>(long_name);
  values[10] = static_cast<std::int64_t>(earlier_only);
  if (auto bound = st->bind_all(values); !bound) return std::unexpected(bound.error());
  return read_rows(*st, dir_and_name);
}

std::vector<std::pair<std::string, DirAndName>> read_name_holders(Database& db) {
  std::vector<std::pair<std::string, DirAndName>> rows;
  // A file being checked holds its name itself, as a finished one does.
  auto st = db.prepare(
      "SELECT id, dir, filename FROM downloads WHERE state NOT IN ('completed','verifying') ORDER BY added_at, rowid");
  if (!st) return rows;
  // Best effort: a name not held here is still claimed when its download starts.
  (void)for_each_row(*st, [&](const Statement& row) {
    auto id = row.column_text(0);
    auto dir = row.column_text(1);
    auto name = row.column_text(2);
    // All three values are needed to record a holder, so a row with one of them unreadable is
    // skipped and the rest still count.
    if (id && dir && name) rows.emplace_back(std::move(*id), DirAndName{std::move(*dir), std::move(*name)});
  });
  return rows;
}

// Priority outranks position: priority 5 at position 9 starts before priority 0 at position 1.
// `added_at` settles equal positions. SQLite takes a negative LIMIT as no limit.
proto::Result<std::vector<std::string>> read_queued_ids(Database& db, std::int64_t queue_id, std::int64_t limit) {
  const std::array<BoundValue, 2> values{queue_id, limit};
  return collect_ids(db,
                     "SELECT id FROM downloads WHERE queue_id=?1 AND state='queued' "
                     "ORDER BY priority DESC, queue_order, added_at LIMIT ?2",
                     values);
}

// Leaves out `downloading` and `retrying`, so this is not the number of all active downloads in
// the queue.
proto::Result<std::int64_t> count_busy_in_queue(Database& db, std::int64_t queue_id) {
  auto st = db.prepare(
      "SELECT count(*) FROM downloads WHERE queue_id=?1 AND "
      "state IN ('verifying','merging','probing','pending')");
  if (!st) return std::unexpected(st.error());
  const std::array<BoundValue, 1> values{queue_id};
  if (auto b = st->bind_all(values); !b) return std::unexpected(b.error());
  auto count = read_first_row(*st, [](const Statement& row) { return row.column_int64(0); });
  if (!count) return std::unexpected(count.error());
  if (!*count) return std::unexpected(proto::EngineError::db(std::string(kNoRowsText)));
  return **count;
}

// Reads the whole order first, edits it in memory and then writes every position anew. In a queue
// a, b, c, d, placing d at position 1 gives a, d, b, c, numbered 0 to 3. A failing update returns
// at once with the earlier rows already renumbered; only the caller's rollback restores them.
proto::Result<void> place_in_queue(Database& db, const std::vector<std::string>& ids, std::int64_t queue_id,
                                   std::uint32_t position) {
  const std::array<BoundValue, 1> target{queue_id};
  auto order = collect_ids(
      db, "SELECT id FROM downloads WHERE queue_id=?1 AND state<>'completed' ORDER BY queue_order, added_at", target);
  if (!order) return std::unexpected(order.error());
  // Takes out the ids that are already in this queue before inserting, so none appears twice.
  // `position` therefore counts among the downloads that are left.
  std::erase_if(*order, [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
  // Inserting past the end of a vector is undefined, so position 10 among three remaining
  // downloads becomes 3, the end.
  const auto at = std::min<std::size_t>(position, order->size());
  order->insert(order->begin() + static_cast<std::ptrdiff_t>(at), ids.begin(), ids.end());
  for (std::size_t i = 0; i < order->size(); ++i) {
    const std::array<BoundValue, 3> values{(*order)[i], queue_id, static_cast<std::int64_t>(i)};
    // Sets the queue along with the position, which is what moves an id over from another queue.
    // An id without a row matches nothing and merely leaves a gap in the numbering.
    if (auto r = execute(db, "UPDATE downloads SET queue_id=?2, queue_order=?3 WHERE id=?1", values); !r) return r;
  }
  return {};
}

}  // namespace orvane::core
