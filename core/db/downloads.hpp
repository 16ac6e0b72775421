#pragma once
// The `downloads` table: every statement on it is one of the functions here. Reading rows back as
// `Download` records (one by id, or a filtered, ordered page with the total count, each with the
// live progress of running transfers laid over), the columns the engine reads on its own, and the
// writes. None of them takes a lock or opens a transaction; callers do.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/database.hpp"
#include "proto/records.hpp"

namespace orvane::core {

// Both reads select these 27 expressions in this order; `download_from_row` maps them by position.
// The run of blanks is part of the stored constant and harmless.
inline constexpr std::string_view kDownloadColumns =
    "id,url,final_url,referer,filename,dir,size,downloaded,state,error_code,error_message,mime,resumable,"
    "category_id,queue_id,priority,connections,speed_limit,description,added_at,completed_at,queue_order,kind,"
    "post_body IS NOT NULL,                    sync,synced_at,mirrors";

// The list's order: non-queued rows newest first, then queued rows of a queue by position (NULL
// sorts first). Rows alike keep the order they were added in, so pages through a batch added in
// one second neither repeat nor skip a row. The index idx_dl_listed holds it: keep the two alike.
inline constexpr std::string_view kListOrder =
    "CASE WHEN queue_id IS NOT NULL AND state='queued' THEN queue_order END, added_at DESC, rowid";

// The statement that reads a page of the list: `where` is the filter's SQL, then the limit and the
// offset are its last two parameters.
std::string list_page_sql(std::string_view where);

inline constexpr std::uint32_t kDefaultListLimit = 100000;

// The filter of a list; every field optional.
struct ListParams {
  std::optional<std::vector<proto::DownloadState>> states{};
  std::optional<std::int64_t> category{};
  std::optional<std::int64_t> queue{};
  std::optional<std::string> search{};
  std::optional<std::uint32_t> offset{};
  std::optional<std::uint32_t> limit{};

  bool operator==(const ListParams&) const = default;
};

// The live counters of a running transfer; `size` 0 means not known yet.
struct LiveProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t size = 0;
};

// Looks a download up in the running-task map; none when it is not running. Called once per record,
// never with the database lock held.
using LiveProgressLookup = std::function<std::optional<LiveProgress>(const std::string& id)>;

// Replaces the stored progress of a running download with its live counters.
void overlay_live_progress(proto::Download& download, const LiveProgressLookup& lookup);

// Maps the current row of a statement that selected `kDownloadColumns`.
proto::Result<proto::Download> download_from_row(const Statement& row);
// Maps every row in order; the first row that fails discards the rest and is the result.
proto::Result<std::vector<proto::Download>> collect_download_rows(Statement& rows, std::size_t expected = 0);

// A whole JSON text read as an array of strings; none for anything else.
std::optional<std::vector<std::string>> string_list_from_json(std::string_view text);

// The reads without lock or overlay: no row gives `NotFound` with the id.
proto::Result<proto::Download> read_download(Database& db, std::string_view id);
proto::Result<proto::ListResult> read_downloads(Database& db, const ListParams& params);

// The reads as the manager offers them: `db_mutex` is held for the statements only (across the count
// and the page for a list), then `lookup` lays live progress over each record.
proto::Result<proto::Download> get_download(Database& db, std::mutex& db_mutex, std::string_view id,
                                            const LiveProgressLookup& lookup);
proto::Result<proto::ListResult> list_downloads(Database& db, std::mutex& db_mutex, const ListParams& params,
                                                const LiveProgressLookup& lookup);

// ---- columns the engine reads for itself ----
// Functions that return a plain optional give none for a missing row and for any failure, as their
// callers treat both alike.

// The stored JSON texts of one download.
std::optional<std::string> stored_media_json(Database& db, const std::string& id);
std::optional<std::string> stored_headers_json(Database& db, const std::string& id);
std::optional<std::string> stored_torrent_files(Database& db, const std::string& id);
// The id of a torrent download with exactly this address; none when there is none.
std::optional<std::string> torrent_download_with_url(Database& db, const std::string& url);
// The chosen files of a torrent as JSON array text.
proto::Result<void> store_torrent_files(Database& db, const std::string& id, const std::string& files_json);
// The proxy as stored, without its password.
std::optional<std::string> stored_proxy(Database& db, const std::string& id);

struct StoredPostBody {
  std::string body;  // bytes
  std::string type;
};
// None when the download has no body; a row without one is not an error.
proto::Result<std::optional<StoredPostBody>> stored_post_body(Database& db, const std::string& id);

struct StoredChecksum {
  std::string algorithm;
  std::string digest;
};
// The expected checksum given at add; none without one.
std::optional<StoredChecksum> stored_checksum(Database& db, const std::string& id);

// The address and mirror list as stored (passwords hidden), each none when NULL or unreadable.
struct StoredAddresses {
  std::optional<std::string> url;
  std::optional<std::string> mirrors_json;
};
StoredAddresses stored_addresses(Database& db, const std::string& id);

// The columns a probe or a start reads besides the record, in one statement. Each is read on its own as its
// reader above reads it; only a POST body that cannot be read is an error (in `post`). A missing
// row gives none of them.
struct JobColumns {
  proto::Result<std::optional<StoredPostBody>> post = std::optional<StoredPostBody>{};
  std::optional<std::string> headers_json;
  StoredAddresses addresses;
  std::optional<std::string> torrent_files;
  std::optional<std::string> media_json;
  std::optional<std::string> proxy;
};
proto::Result<JobColumns> stored_job_columns(Database& db, const std::string& id);

// The columns that can mark a secret kept in the credential store, each read on its own.
struct SecretColumns {
  proto::Result<std::optional<std::string>> headers_json;
  proto::Result<std::optional<std::string>> proxy;
  proto::Result<std::optional<std::string>> url;
  proto::Result<std::optional<std::string>> mirrors_json;
};
std::optional<SecretColumns> stored_secret_columns(Database& db, const std::string& id);

// Ids of downloads an engine stop interrupted (states a running engine leaves behind).
proto::Result<std::vector<std::string>> read_interrupted_ids(Database& db);
// Ids of downloads completed before `cutoff_ms`; rows read before a failure are kept.
std::vector<std::string> read_completed_before(Database& db, std::int64_t cutoff_ms);

// (id, url) of downloads that failed with a network fault after `since_ms`. None when the query
// cannot be prepared; otherwise the rows read before any failure, unreadable rows skipped.
using IdAndUrl = std::pair<std::string, std::string>;
std::optional<std::vector<IdAndUrl>> read_offline_failures(Database& db, std::int64_t since_ms);

// (dir, filename) of the other unfinished downloads in `dir`, or in any folder with `any_dir`.
using DirAndName = std::pair<std::string, std::string>;
proto::Result<std::vector<DirAndName>> read_other_unfinished_names(Database& db, const std::string& id,
                                                                   const std::string& dir, bool any_dir);
// The same, narrowed to the rows named one of `names` (at most six) or with a name longer than
// `long_name` bytes: when `names` are every form in which a name's paths can meet another's, these
// are the only rows that can take it, and no claim reads the whole table. With `earlier_only`, only
// the rows added before `id`'s own: a later row's stored name is a wish until it claims it (its
// claim is held in memory then), and two alike wishes must not push each other off the name.
proto::Result<std::vector<DirAndName>> read_other_unfinished_names_among(Database& db, const std::string& id,
                                                                         const std::string& dir, bool any_dir,
                                                                         const std::vector<std::string>& names,
                                                                         std::size_t long_name,
                                                                         bool earlier_only = false);
// (id, (dir, filename)) of the downloads that hold their names at start-up (neither completed nor
// verifying), oldest first; rows read before a failure are kept, unreadable rows skipped.
std::vector<std::pair<std::string, DirAndName>> read_name_holders(Database& db);

// Ids of a queue's queued downloads in start order, at most `limit`.
proto::Result<std::vector<std::string>> read_queued_ids(Database& db, std::int64_t queue_id, std::int64_t limit);
// The queue's downloads that are on their way without a transfer (probing, checks, merging).
proto::Result<std::int64_t> count_busy_in_queue(Database& db, std::int64_t queue_id);

// ---- writes ----

// A new row: "pending" at the end of its queue, with the extras stored after it.
struct NewDownload {
  std::string id;
  std::string url;
  std::optional<std::string> referer;
  std::string filename;
  std::string dir;
  std::int64_t category_id = 0;
  std::int64_t queue_id = 0;
  std::optional<std::int64_t> connections;
  std::optional<std::int64_t> speed_limit;
  std::optional<std::string> description;
  std::optional<std::string> headers_json;
  std::int64_t added_at = 0;
  proto::DownloadKind kind = proto::DownloadKind::Http;
  std::optional<std::string> media_json;
  std::optional<std::string> mirrors_json;
  std::optional<StoredChecksum> checksum;
  std::optional<std::string> proxy;
  std::optional<StoredPostBody> post;
};
// Stops at the first failing statement; the caller's transaction takes the rest back.
proto::Result<void> insert_download(Database& db, const NewDownload& row);

proto::Result<void> delete_download_row(Database& db, const std::string& id);

// (error_code, error_message); none clears both.
using StoredError = std::pair<std::string, std::string>;
// The row as a write left it (without live progress); none when the write matched no row. Read in
// the same statement as the write, so an event sent from it costs no read of its own.
using WrittenRow = std::optional<proto::Download>;
proto::Result<WrittenRow> update_state(Database& db, const std::string& id, proto::DownloadState state,
                                      const std::optional<StoredError>& error);
// The same, only while the stored state is `expected`.
proto::Result<WrittenRow> update_state_if(Database& db, const std::string& id, proto::DownloadState expected,
                                         proto::DownloadState state, const std::optional<StoredError>& error);
proto::Result<void> update_downloaded(Database& db, const std::string& id, std::int64_t downloaded);
proto::Result<void> update_state_and_downloaded(Database& db, const std::string& id, proto::DownloadState state,
                                                std::int64_t downloaded);

// What a run learned of the server; a missing size or type keeps the stored one.
struct RunFacts {
  std::string final_url;
  std::optional<std::int64_t> size;
  bool resumable = false;
  std::optional<std::string> mime;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;  // kept with the ETag: a sync check compares both
};
proto::Result<void> update_run_facts(Database& db, const std::string& id, const RunFacts& facts);

// What the probe after add found, stored only while the download is still pending or probing; true
// when the row changed.
struct ProbeFacts {
  std::string final_url;
  std::optional<std::int64_t> size;
  bool resumable = false;
  std::optional<std::string> mime;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::string filename;
  std::optional<std::int64_t> category_id;
  std::string dir;
  std::optional<proto::DownloadState> state;  // the next state, stored with the facts
};
// Only while the download is "pending" or "probing".
proto::Result<WrittenRow> store_probe_facts(Database& db, const std::string& id, const ProbeFacts& facts);

// A finished transfer: "verifying" with its final name and size, the error cleared.
proto::Result<WrittenRow> mark_verifying(Database& db, const std::string& id, const std::string& filename,
                                        std::int64_t size, std::int64_t completed_at);
// A finished download's file replaced by its converted copy: the new name and size, "completed".
proto::Result<void> store_converted_file(Database& db, const std::string& id, const std::string& filename,
                                         std::int64_t size);
// Queued again at the end of its own queue.
proto::Result<void> requeue_at_end(Database& db, const std::string& id);
// A start: the claimed name, the first start and last try times, the error cleared.
proto::Result<void> stamp_start(Database& db, const std::string& id, std::int64_t now_ms, const std::string& filename);
// Back to "pending" with nothing fetched.
proto::Result<void> reset_for_restart(Database& db, const std::string& id);
// A new address: the final one forgotten, the error cleared, in `state`.
proto::Result<void> update_link(Database& db, const std::string& id, const std::string& url, proto::DownloadState state);

// Fields a client may change, each one statement in order; the first failure stops the rest. Names
// outside the fixed list of changeable columns are refused.
using FieldValue = std::pair<std::string_view, BoundValue>;
proto::Result<void> update_download_fields(Database& db, const std::string& id, std::span<const FieldValue> fields);

// The live counters of running downloads, best effort: a row that fails is left as it was.
struct ProgressRow {
  std::string id;
  std::uint64_t downloaded;
  std::optional<std::uint64_t> size;
};
void write_progress(Database& db, std::span<const ProgressRow> rows);

proto::Result<void> set_checksum_ok(Database& db, const std::string& id, bool ok);
// A check a client asked for: the expected checksum and its result.
proto::Result<void> store_checksum_result(Database& db, const std::string& id, const StoredChecksum& checksum, bool ok);

// Every download of queue `from` moves to queue `to`.
proto::Result<void> move_queue_downloads(Database& db, std::int64_t from, std::int64_t to);
// Puts `ids` into the queue at `position` (past the end: at the end) among its unfinished downloads
// and numbers them all 0, 1, ... in the new order.
proto::Result<void> place_in_queue(Database& db, const std::vector<std::string>& ids, std::int64_t queue_id,
                                   std::uint32_t position);
// The downloads of a category go to the builtin "other".
proto::Result<void> move_category_downloads_to_other(Database& db, std::int64_t category_id);

}  // namespace orvane::core
