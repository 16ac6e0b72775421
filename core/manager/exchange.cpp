/*
 * Imports download lists and exports downloads or settings. An import reads its candidates,
 * gathers the known URLs and allowed folders once, then judges the entries in order and adds the
 * acceptable ones if asked to. An error before that loop ends the import, while an entry that
 * fails only gets a reason in its item. An export builds its whole text in memory first and then
 * writes it on the blocking pool.
 */
#include "core/manager/exchange.hpp"

#include <limits>
#include <unordered_set>

#include "core/categories/categories.hpp"
#include "core/exchange/export.hpp"
#include "core/exchange/import.hpp"
#include "core/manager/parts.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
using proto::EngineError;

// One page that holds the whole list: offset 0 and the largest 32-bit limit.
ListParams every_download() {
  ListParams all;
  all.offset = 0;
  all.limit = std::numeric_limits<std::uint32_t>::max();
  return all;
}

// The download folder and every category's folder.
proto::Result<std::vector<std::string>> allowed_folders(ManagerCore& m) {
  std::vector<std::string> allowed{m.setting(keys::kDownloadDir)};
  auto categories = m.with_database([](Database& db) { return list_categories(db); });
  if (!categories) return std::unexpected(categories.error());
  for (const auto& c : *categories) {
    auto dir = m.target_dir(c.id);
    // One folder that cannot be resolved fails the whole import; a shorter list would silently
    // drop folders that are allowed.
    if (!dir) return std::unexpected(dir.error());
    allowed.push_back(std::move(*dir));
  }
  return allowed;
}

// A snapshot as a hash set, so the duplicate check costs one lookup an entry instead of a query.
proto::Result<std::unordered_set<std::string>> existing_urls(ManagerCore& m) {
  auto list = m.list_downloads(every_download());
  if (!list) return std::unexpected(list.error());
  std::unordered_set<std::string> urls;
  for (auto& d : list->items) urls.insert(std::move(d.url));
  return urls;
}

}  // namespace

asio::awaitable<proto::Result<json::Value>> import_downloads(std::shared_ptr<Manager> engine,
                                                             proto::ImportParams params, bool run) {
  const auto manager = ManagerCore::of(engine);
  auto& m = *manager;
  auto candidates = read_import_source(params);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  // Checked before the stored downloads are loaded; exactly kMaxImportItems entries still pass.
  if (candidates->size() > kMaxImportItems) co_return std::unexpected(EngineError::import_too_large());
  auto existing = existing_urls(m);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  auto allowed = allowed_folders(m);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));

  // URLs met in this import. `existing` is not updated by the adds, and a dry run stores nothing,
  // so repeats within the list are caught here.
  std::unordered_set<std::string> seen;
  json::Value items = json::Value::array();
  std::uint32_t added = 0;
  std::uint32_t failed = 0;
  for (auto& c : *candidates) {
    const bool dir_dropped = c.dir && !dir_is_allowed(*c.dir, *allowed);
    // The entry itself stays acceptable; it goes on without a folder, and the flag is reported in
    // its item.
    if (dir_dropped) c.dir.reset();
    std::optional<std::string> reason;
    // The first matching test gives the reason. Invalid and completed entries never reach `seen`,
    // so a URL listed first as completed and then as unfinished can still be added the second
    // time.
    if (!is_importable_url(c.url)) {
      reason = "invalid";
    } else if (c.completed) {
      reason = "completed";
    } else if (!seen.insert(c.url).second || existing->contains(c.url)) {
      reason = "duplicate";
    } else if (run) {
      auto id = co_await m.add(import_add_params(c), std::nullopt);
      if (id) {
        ++added;
      } else {
        reason = id.error().code();
      }
    }
    if (reason) ++failed;
    items.push_back(import_item_json(c, reason, dir_dropped));
  }
  // After a run, added and failed sum to the number of items. A dry run over three entries with
  // one duplicate gives added 0, failed 1 and three items.
  co_return json::Value{{"added", added}, {"failed", failed}, {"items", std::move(items)}};
}

asio::awaitable<proto::Result<std::uint64_t>> export_downloads(std::shared_ptr<Manager> engine,
                                                               proto::ExportParams params) {
  const auto manager = ManagerCore::of(engine);
  auto& m = *manager;
  // A relative path would be resolved against the engine's working directory, not the caller's.
  if (!params.path.starts_with('/')) co_return std::unexpected(EngineError::invalid("the export path must be absolute"));
  std::string content;
  std::uint64_t count = 0;
  if (params.what == proto::ExportWhat::Settings) {
    auto job = [&store = m.settings()] { return store.settings(); };
    auto settings = co_await m.blocking().try_run(std::move(job));
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    // `count` is passed for settings_document to set; nothing else assigns it on this branch.
    content = settings_document(std::move(*settings), count);
  } else {
    auto list = m.list_downloads(every_download());
    if (!list) co_return std::unexpected(std::move(list.error()));
    keep_listed(list->items, params.ids);
    content = downloads_text(params.format, list->items);
    // Taken after keep_listed, so the number matches the downloads in the text.
    count = list->items.size();
  }
  auto job = [path = params.path, content = std::move(content)] { return write_export(path, content); };
  auto written = co_await m.blocking().try_run(std::move(job));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return count;
}

}  // namespace orvane::core
