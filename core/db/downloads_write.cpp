// The writes on the `downloads` table.

#include <algorithm>
#include <array>

#include "base/json/json.hpp"
#include "core/db/downloads.hpp"
#include "core/db/rows.hpp"

namespace orvane::core {
namespace {

// Binds typed C++ values to the INSERT, UPDATE and DELETE statements that change rows of the
// table. A new download enters through insert_download, which adds its optional parts with
// follow-up statements; later writes find the row by id, or by queue or category when a whole
// group moves. Writes that return a WrittenRow share update_returning_row, so the caller gets the
// resulting row without a second query, while the others report success or failure at most. The
// functions issue no BEGIN or COMMIT, so a caller that needs several statements to count as one
// has to supply the transaction.
BoundValue bound_text_or_null(const std::optional<std::string>& v) { return v ? BoundValue(*v) : BoundValue(nullptr); }
BoundValue bound_int_or_null(const std::optional<std::int64_t>& v) { return v ? BoundValue(*v) : BoundValue(nullptr); }
std::string stored_state(proto::DownloadState state) { return std::string(json::enum_text(state)); }

// The order is fixed by the SQL of update_state and update_state_if: ?1 id, ?2 state, ?3 error
// code, ?4 error message. Without an error both error slots are NULL, so moving to a new state
// also clears what an earlier failure left in the row.
std::array<BoundValue, 4> state_values(const std::string& id, proto::DownloadState state,
                                       const std::optional<StoredError>& error) {
  return {id, stored_state(state), error ? BoundValue(error->first) : BoundValue(nullptr),
          error ? BoundValue(error->second) : BoundValue(nullptr)};
}

// Runs `sql` (an UPDATE) with the download columns returned, to its end so that the commit's own
// outcome is seen: the row as the write left it, none when no row matched.
proto::Result<WrittenRow> update_returning_row(Database& db, std::string_view sql, std::span<const BoundValue> values) {
  // The RETURNING clause is glued to the end of the text, so `sql` must stop after its WHERE
  // clause, with no semicolon and no RETURNING of its own.
  auto statement = db.prepare(std::string(sql) + " RETURNING " + std::string(kDownloadColumns));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(values); !bound) return std::unexpected(bound.error());
  auto row = read_first_row(*statement, download_from_row);
  if (!row) return std::unexpected(row.error());
  if (auto rest = statement->run(); !rest) return std::unexpected(rest.error());
  return std::move(*row);
}

// Expects the row to exist already, since each part is an UPDATE by id. A part that is absent runs
// no statement and leaves its columns as the INSERT made them. The first failure ends the
// function, and the parts after it are not tried.
proto::Result<void> store_extras(Database& db, const NewDownload& r) {
  // Torrents are marked resumable at once; for other kinds the flag is left to update_run_facts or
  // store_probe_facts.
  if (r.kind == proto::DownloadKind::Torrent) {
    const std::array<BoundValue, 1> v{r.id};
    if (auto d = execute(db, "UPDATE downloads SET resumable=1 WHERE id=?1", v); !d) return d;
  }
  if (r.mirrors_json) {
    const std::array<BoundValue, 2> v{r.id, *r.mirrors_json};
    if (auto d = execute(db, "UPDATE downloads SET mirrors=?2 WHERE id=?1", v); !d) return d;
  }
  if (r.checksum) {
    const std::array<BoundValue, 3> v{r.id, r.checksum->algorithm, r.checksum->digest};
    if (auto d = execute(db, "UPDATE downloads SET checksum_algo=?2, checksum=?3 WHERE id=?1", v); !d) return d;
  }
  if (r.proxy) {
    const std::array<BoundValue, 2> v{r.id, *r.proxy};
    if (auto d = execute(db, "UPDATE downloads SET proxy=?2 WHERE id=?1", v); !d) return d;
  }
  if (r.post) {
    // A blob, so the bytes come back as they were sent.
    const std::array<BoundValue, 3> v{r.id, r.post->body, r.post->type};
    if (auto d = execute(db, "UPDATE downloads SET post_body=CAST(?2 AS BLOB), post_type=?3 WHERE id=?1", v); !d) return d;
  }
  return {};
}

// The columns update_download_fields may set. State, progress and the error columns are absent
// because they have their own writers above and below. The array size must match the number of
// names: a larger size would add empty entries, and an empty column name would then pass the
// check.
constexpr std::array<std::string_view, 9> kChangeableColumns{
    "filename", "dir", "connections", "speed_limit", "priority", "description", "queue_id", "category_id", "sync"};

}  // namespace

// Sixteen columns are filled from fourteen values: the state is the literal 'pending' and
// queue_order is computed in the statement. The new row goes behind the last one of its queue:
// with a highest queue_order of 4 it gets 5, and in an empty queue max() is NULL, so coalesce
// makes it 0 and the row gets 1. The array order must follow ?1 to ?14.
proto::Result<void> insert_download(Database& db, const NewDownload& r) {
  const std::array<BoundValue, 14> insert{
      r.id,          r.url, bound_text_or_null(r.referer), r.filename, r.dir, r.category_id, r.queue_id,
      bound_int_or_null(r.connections), bound_int_or_null(r.speed_limit), bound_text_or_null(r.description), bound_text_or_null(r.headers_json),
      r.added_at,    std::string(json::enum_text(r.kind)), bound_text_or_null(r.media_json)};
  auto done = execute(db,
                      "INSERT INTO downloads (id,url,referer,filename,dir,state,category_id,queue_id,queue_order,"
                      "connections,speed_limit,description,headers_json,added_at,kind,media_json) VALUES "
                      "(?1,?2,?3,?4,?5,'pending',?6,?7,(SELECT coalesce(max(queue_order),0)+1 FROM downloads "
                      "WHERE queue_id=?7),?8,?9,?10,?11,?12,?13,?14)",
                      insert);
  if (!done) return done;
  // Runs only after the INSERT succeeded, because the extras are updates of that same row.
  return store_extras(db, r);
}

proto::Result<void> delete_download_row(Database& db, const std::string& id) {
  const std::array<BoundValue, 1> values{id};
  return execute(db, "DELETE FROM downloads WHERE id=?1", values);
}

proto::Result<WrittenRow> update_state(Database& db, const std::string& id, proto::DownloadState state,
                                      const std::optional<StoredError>& error) {
  const auto values = state_values(id, state, error);
  return update_returning_row(db, "UPDATE downloads SET state=?2, error_code=?3, error_message=?4 WHERE id=?1", values);
}

// A compare-and-set: the expected state is tested in the WHERE clause of the same UPDATE, so no
// other write can slip in between the test and the change. If the row is 'queued' while `expected`
// is 'pending', nothing matches, the row stays as it is and the result holds no row. That is not
// an error, so callers must look at the row to learn whether the change took place.
proto::Result<WrittenRow> update_state_if(Database& db, const std::string& id, proto::DownloadState expected,
                                         proto::DownloadState state, const std::optional<StoredError>& error) {
  const auto given = state_values(id, state, error);
  // The first four values keep the places state_values gave them; the expected state is added as
  // ?5.
  const std::array<BoundValue, 5> values{given[0], given[1], given[2], given[3], stored_state(expected)};
  return update_returning_row(
      db, "UPDATE downloads SET state=?2, error_code=?3, error_message=?4 WHERE id=?1 AND state=?5", values);
}

proto::Result<void> update_downloaded(Database& db, const std::string& id, std::int64_t downloaded) {
  const std::array<BoundValue, 2> values{id, downloaded};
  return execute(db, "UPDATE downloads SET downloaded=?2 WHERE id=?1", values);
}

proto::Result<void> update_state_and_downloaded(Database& db, const std::string& id, proto::DownloadState state,
                                                std::int64_t downloaded) {
  const std::array<BoundValue, 3> values{id, stored_state(state), downloaded};
  return execute(db, "UPDATE downloads SET state=?2, downloaded=?3 WHERE id=?1", values);
}

// Size and mime go through coalesce, so a response that doesn't tell them keeps the known ones: a
// stored size of 500 survives a missing size. The etag and last_modified are overwritten even with
// NULL, so they always describe the latest response and not a mix of two.
proto::Result<void> update_run_facts(Database& db, const std::string& id, const RunFacts& facts) {
  const std::array<BoundValue, 7> values{id,
                                         facts.final_url,
                                         bound_int_or_null(facts.size),
                                         static_cast<std::int64_t>(facts.resumable),
                                         bound_text_or_null(facts.mime),
                                         bound_text_or_null(facts.etag),
                                         bound_text_or_null(facts.last_modified)};
  return execute(db,
                 "UPDATE downloads SET final_url=?2, size=coalesce(?3,size), resumable=?4, mime=coalesce(?5,mime), "
                 "etag=?6, last_modified=?7 WHERE id=?1",
                 values);
}

// Unlike update_run_facts, a missing size or mime here replaces the stored one with NULL. The
// write applies only while the row is still 'pending' or 'probing'; a probe that finishes after
// the download moved on changes nothing and returns no row. Without a state in `facts`, coalesce
// keeps the current one.
proto::Result<WrittenRow> store_probe_facts(Database& db, const std::string& id, const ProbeFacts& facts) {
  const std::array<BoundValue, 11> values{id,
                                          facts.final_url,
                                          bound_int_or_null(facts.size),
                                          static_cast<std::int64_t>(facts.resumable),
                                          bound_text_or_null(facts.mime),
                                          bound_text_or_null(facts.etag),
                                          bound_text_or_null(facts.last_modified),
                                          facts.filename,
                                          bound_int_or_null(facts.category_id),
                                          facts.dir,
                                          facts.state ? stored_state(*facts.state) : BoundValue(nullptr)};
  return update_returning_row(db,
                              "UPDATE downloads SET final_url=?2, size=?3, resumable=?4, mime=?5, etag=?6, "
                              "last_modified=?7, filename=?8, category_id=?9, dir=?10, state=coalesce(?11,state) "
                              "WHERE id=?1 AND state IN ('pending','probing')",
                              values);
}

// The size is bound once as ?3 and written to both size and downloaded, so the row shows a
// complete transfer: 700 of 700. Any earlier error is cleared with it.
proto::Result<WrittenRow> mark_verifying(Database& db, const std::string& id, const std::string& filename,
                                        std::int64_t size, std::int64_t completed_at) {
  const std::array<BoundValue, 4> values{id, filename, size, completed_at};
  return update_returning_row(db,
                 "UPDATE downloads SET state='verifying', filename=?2, size=?3, downloaded=?3, completed_at=?4, "
                 "error_code=NULL, error_message=NULL WHERE id=?1",
                 values);
}

// Size and downloaded are set from one value again, because the converted file can differ in
// length from what was transferred. The completed_at value stays as it was.
proto::Result<void> store_converted_file(Database& db, const std::string& id, const std::string& filename,
                                         std::int64_t size) {
  const std::array<BoundValue, 3> values{id, filename, size};
  return execute(db, "UPDATE downloads SET filename=?2, size=?3, downloaded=?3, state='completed' WHERE id=?1", values);
}

// The subquery looks at the queue the row is already in, its own entry included: with orders 1, 2
// and 3, requeueing the first gives it 4. The alias d2 is needed so that downloads.queue_id means
// the row being updated; without it both sides would name the inner table, and the maximum would
// be taken over other queues too.
proto::Result<void> requeue_at_end(Database& db, const std::string& id) {
  const std::array<BoundValue, 1> values{id};
  return execute(db,
                 "UPDATE downloads SET state='queued', queue_order=(SELECT coalesce(max(queue_order),0)+1 FROM "
                 "downloads d2 WHERE d2.queue_id=downloads.queue_id) WHERE id=?1",
                 values);
}

// The first start is kept and the last try is always replaced: a start at 1000 and a retry at 5000
// leave started_at 1000 and last_try_at 5000. The state isn't touched, so the caller has to set it
// separately.
proto::Result<void> stamp_start(Database& db, const std::string& id, std::int64_t now_ms, const std::string& filename) {
  const std::array<BoundValue, 3> stamp{id, now_ms, filename};
  return execute(db,
                 "UPDATE downloads SET filename=?3, started_at=coalesce(started_at,?2), last_try_at=?2, "
                 "error_code=NULL, error_message=NULL WHERE id=?1",
                 stamp);
}

// Clears progress, completion time and error, but leaves started_at, size, etag and last_modified
// in the row.
proto::Result<void> reset_for_restart(Database& db, const std::string& id) {
  const std::array<BoundValue, 1> values{id};
  return execute(db,
                 "UPDATE downloads SET downloaded=0, completed_at=NULL, state='pending', error_code=NULL, "
                 "error_message=NULL WHERE id=?1",
                 values);
}

// The old final_url came from the old address, so it is dropped with it. The downloaded count
// stays, unlike in reset_for_restart.
proto::Result<void> update_link(Database& db, const std::string& id, const std::string& url, proto::DownloadState state) {
  const std::array<BoundValue, 3> values{id, url, stored_state(state)};
  return execute(db,
                 "UPDATE downloads SET url=?2, final_url=NULL, state=?3, error_code=NULL, error_message=NULL "
                 "WHERE id=?1",
                 values);
}

// Runs one UPDATE per field in the given order and stops at the first failure, when earlier fields
// have already been executed. For example, "dir" followed by "url" writes dir and then returns the
// error for url. An empty span succeeds without touching the database.
proto::Result<void> update_download_fields(Database& db, const std::string& id, std::span<const FieldValue> fields) {
  for (const auto& [column, value] : fields) {
    // The column name becomes SQL text: only names of the fixed list get there.
    if (std::find(kChangeableColumns.begin(), kChangeableColumns.end(), column) == kChangeableColumns.end())
      return std::unexpected(proto::EngineError::db("not a changeable column: " + std::string(column)));
    const std::array<BoundValue, 2> values{id, value};
    if (auto done = execute(db, "UPDATE downloads SET " + std::string(column) + "=?2 WHERE id=?1", values); !done)
      return done;
  }
  return {};
}

// Best effort: the function returns nothing, and a row that fails to bind or run is skipped while
// the rest are still written. An unknown size keeps the stored one through coalesce.
void write_progress(Database& db, std::span<const ProgressRow> rows) {
  auto st = db.prepare("UPDATE downloads SET downloaded=?2, size=coalesce(?3,size) WHERE id=?1");
  if (!st) return;
  for (const auto& s : rows) {
    const std::array<BoundValue, 3> values{
        s.id, static_cast<std::int64_t>(s.downloaded),
        s.size ? BoundValue(static_cast<std::int64_t>(*s.size)) : BoundValue(nullptr)};
    // One prepared statement serves all rows. It has to be reset before each bind, as SQLite
    // refuses new values on a statement that has been stepped and not reset.
    st->reset();
    if (st->bind_all(values)) (void)st->run();
  }
}

proto::Result<void> store_torrent_files(Database& db, const std::string& id, const std::string& files_json) {
  const std::array<BoundValue, 2> values{id, files_json};
  return execute(db, "UPDATE downloads SET torrent_files=?2 WHERE id=?1", values);
}

proto::Result<void> set_checksum_ok(Database& db, const std::string& id, bool ok) {
  const std::array<BoundValue, 2> values{id, static_cast<std::int64_t>(ok)};
  return execute(db, "UPDATE downloads SET checksum_ok=?2 WHERE id=?1", values);
}

// Algorithm, digest and verdict change in one statement, so checksum_ok can't be paired with a
// digest it wasn't computed for.
proto::Result<void> store_checksum_result(Database& db, const std::string& id, const StoredChecksum& checksum, bool ok) {
  const std::array<BoundValue, 4> values{id, checksum.algorithm, checksum.digest, static_cast<std::int64_t>(ok)};
  return execute(db, "UPDATE downloads SET checksum_algo=?2, checksum=?3, checksum_ok=?4 WHERE id=?1", values);
}

proto::Result<void> move_queue_downloads(Database& db, std::int64_t from, std::int64_t to) {
  const std::array<BoundValue, 2> move{from, to};
  return execute(db, "UPDATE downloads SET queue_id=?2 WHERE queue_id=?1", move);
}

// The target is looked up by builtin=1 as well as by name, so a category that merely shares the
// name 'other' isn't picked. If no such row exists the subquery gives NULL, and the downloads end
// up without a category.
proto::Result<void> move_category_downloads_to_other(Database& db, std::int64_t category_id) {
  auto st = db.prepare(
      "UPDATE downloads SET category_id=(SELECT id FROM categories WHERE builtin=1 "
      "AND name='other') WHERE category_id=?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_int64(1, category_id); !b) return std::unexpected(b.error());
  return st->run();
}

}  // namespace orvane::core
