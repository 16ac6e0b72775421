#pragma once
// Reading rows of the `downloads` table back as `Download` records: one by id, or a filtered,
// ordered page with the total count, each with the live progress of running transfers laid over.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
proto::Result<std::vector<proto::Download>> collect_download_rows(Statement& rows);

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

}  // namespace orvane::core
