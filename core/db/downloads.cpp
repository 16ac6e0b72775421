#include "core/db/downloads.hpp"

#include <utility>

#include "base/json/json.hpp"
#include "base/unicode.hpp"
#include "core/secrets/url_secrets.hpp"

namespace orvane::core {
namespace {

using proto::Download;
using proto::DownloadKind;
using proto::DownloadState;

std::string state_text(DownloadState state) {
  return std::string(json::EnumNames<DownloadState>::names[static_cast<std::size_t>(state)]);
}

// Reads columns one after another and keeps the first error; later reads after a failure are harmless.
class ColumnReader {
 public:
  explicit ColumnReader(const Statement& row) : row_(row) {}

  std::string text(int i) { return take(row_.column_text(i)); }
  std::optional<std::string> optional_text(int i) { return take(row_.column_optional_text(i)); }
  std::int64_t int64(int i) { return take(row_.column_int64(i)); }
  std::int32_t int32(int i) { return take(row_.column_int32(i)); }
  std::optional<std::int64_t> optional_int64(int i) { return take(row_.column_optional_int64(i)); }

  const std::optional<proto::EngineError>& error() const { return error_; }

 private:
  template <class T>
  T take(proto::Result<T> value) {
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value.error());
    return T{};
  }

  const Statement& row_;
  std::optional<proto::EngineError> error_;
};

std::optional<std::uint64_t> as_unsigned(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

struct WhereClause {
  std::string sql;
  std::vector<BoundValue> values;
};

WhereClause build_where(const ListParams& params) {
  WhereClause where{"1=1", {}};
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
    if (!trimmed.empty()) {
      where.sql += " AND (filename LIKE ? OR url LIKE ?)";
      auto pattern = "%" + std::string(trimmed) + "%";
      where.values.emplace_back(pattern);
      where.values.emplace_back(std::move(pattern));
    }
  }
  return where;
}

proto::Result<std::uint64_t> count_rows(Database& db, const WhereClause& where) {
  auto count = db.prepare("SELECT count(*) FROM downloads WHERE " + where.sql);
  if (!count) return std::unexpected(count.error());
  if (auto bound = count->bind_all(where.values); !bound) return std::unexpected(bound.error());
  auto row = count->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(proto::EngineError::db(std::string(kNoRowsText)));
  auto total = count->column_int64(0);
  if (!total) return std::unexpected(total.error());
  return static_cast<std::uint64_t>(*total);
}

}  // namespace

void overlay_live_progress(Download& download, const LiveProgressLookup& lookup) {
  if (!lookup) return;
  const auto live = lookup(download.id);
  if (!live) return;
  download.downloaded = live->downloaded;
  if (live->size != 0) download.size = live->size;
}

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
  d.kind = proto::parse_download_kind(r.text(22)).value_or(DownloadKind::Http);
  d.post = r.int64(23) != 0;
  d.sync = r.int64(24) != 0;
  d.synced_at = r.optional_int64(25);
  if (const auto mirrors = r.optional_text(26))
    d.mirrors = string_list_from_json(*mirrors).value_or(std::vector<std::string>{});
  for (auto& mirror : d.mirrors) mirror = hide_password(mirror).shown;
  if (r.error()) return std::unexpected(*r.error());
  return d;
}

proto::Result<std::vector<Download>> collect_download_rows(Statement& rows) {
  std::vector<Download> out;
  for (;;) {
    auto more = rows.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto download = download_from_row(rows);
    if (!download) return std::unexpected(download.error());
    out.push_back(std::move(*download));
  }
}

proto::Result<Download> read_download(Database& db, std::string_view id) {
  auto select = db.prepare("SELECT " + std::string(kDownloadColumns) + " FROM downloads WHERE id=?1");
  if (!select) return std::unexpected(select.error());
  if (auto bound = select->bind_text(1, id); !bound) return std::unexpected(bound.error());
  auto row = select->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(proto::EngineError::not_found(std::string(id)));
  return download_from_row(*select);
}

proto::Result<proto::ListResult> read_downloads(Database& db, const ListParams& params) {
  auto where = build_where(params);
  auto total = count_rows(db, where);
  if (!total) return std::unexpected(total.error());

  where.values.emplace_back(static_cast<std::int64_t>(params.limit.value_or(kDefaultListLimit)));
  where.values.emplace_back(static_cast<std::int64_t>(params.offset.value_or(0)));
  // Non-queued rows newest first, then queued rows of a queue by position: NULL sorts first.
  auto page = db.prepare("SELECT " + std::string(kDownloadColumns) + " FROM downloads WHERE " + where.sql +
                         " ORDER BY CASE WHEN queue_id IS NOT NULL AND state='queued' THEN queue_order END,"
                         " added_at DESC LIMIT ? OFFSET ?");
  if (!page) return std::unexpected(page.error());
  if (auto bound = page->bind_all(where.values); !bound) return std::unexpected(bound.error());
  auto items = collect_download_rows(*page);
  if (!items) return std::unexpected(items.error());
  return proto::ListResult{std::move(*items), *total};
}

proto::Result<Download> get_download(Database& db, std::mutex& db_mutex, std::string_view id,
                                     const LiveProgressLookup& lookup) {
  auto download = [&] {
    std::lock_guard guard(db_mutex);
    return read_download(db, id);
  }();
  if (download) overlay_live_progress(*download, lookup);
  return download;
}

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

}  // namespace orvane::core
