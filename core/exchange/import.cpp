#include "core/exchange/import.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_set>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/categories/categories.hpp"
#include "core/exchange/registry.hpp"
#include "core/manager/manager.hpp"
#include "core/names/filename.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::EngineError;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

proto::Result<std::string> read_whole_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  if (size > kMaxImportFileBytes) return std::unexpected(EngineError::import_too_large());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(EngineError::io(std::make_error_code(std::errc::io_error)));
  return bytes.str();
}

bool is_importable_url(std::string_view text) {
  const auto url = base::Url::parse(text);
  if (!url || url->hostname().empty()) return false;
  const auto scheme = url->scheme();
  return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ftps" || scheme == "sftp";
}

// The download folder and every category's folder.
proto::Result<std::vector<std::string>> allowed_folders(Manager& m) {
  std::vector<std::string> allowed{m.setting(keys::kDownloadDir)};
  auto categories = m.with_database([](Database& db) { return list_categories(db); });
  if (!categories) return std::unexpected(categories.error());
  for (const auto& c : *categories) {
    auto dir = m.target_dir(c.id);
    if (!dir) return std::unexpected(dir.error());
    allowed.push_back(std::move(*dir));
  }
  return allowed;
}

proto::Result<std::unordered_set<std::string>> existing_urls(Manager& m) {
  ListParams all;
  all.offset = 0;
  all.limit = std::numeric_limits<std::uint32_t>::max();
  auto list = m.list_downloads(all);
  if (!list) return std::unexpected(list.error());
  std::unordered_set<std::string> urls;
  for (auto& d : list->items) urls.insert(std::move(d.url));
  return urls;
}

proto::AddParams add_params_of(const ImportCandidate& c) {
  proto::AddParams p;
  p.url = c.url;
  p.filename = c.filename;
  p.dir = c.dir;
  p.referer = c.referer;
  p.cookies = c.cookie;
  if (!c.headers.empty()) p.headers = c.headers;
  p.start = false;
  return p;
}

json::Value item_json(const ImportCandidate& c, const std::optional<std::string>& reason, bool dir_dropped) {
  json::Value item{{"url", c.url},
                   {"filename", c.filename ? json::Value(sanitize_filename(*c.filename)) : json::Value(nullptr)},
                   {"ok", !reason},
                   {"reason", reason ? json::Value(*reason) : json::Value(nullptr)}};
  if (dir_dropped) item["note"] = kDirDroppedNote;
  return item;
}

}  // namespace

proto::Result<Candidates> read_import_source(const proto::ImportParams& params) {
  if (params.format == proto::ImportFormat::Idm) return read_idm_list(RegistryHive::load_user());
  auto bytes = read_whole_file(params.path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string_view data(*bytes);
  if (data.starts_with(kBom)) data.remove_prefix(kBom.size());
  const auto text = base::to_valid_utf8(data);
  auto format = params.format;
  if (format == proto::ImportFormat::Auto) format = detect_import_format(params.path, text);
  return read_list(format, text);
}

bool dir_is_allowed(std::string_view dir, const std::vector<std::string>& allowed) {
  const fs::path path(dir);
  if (!path.is_absolute()) return false;
  const auto normal = path.lexically_normal();
  for (const auto& folder : allowed) {
    const auto base = fs::path(folder).lexically_normal();
    if (!base.is_absolute()) continue;
    const auto rel = normal.lexically_relative(base);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

asio::awaitable<proto::Result<json::Value>> import_downloads(std::shared_ptr<Manager> manager,
                                                             proto::ImportParams params, bool run) {
  auto& m = *manager;
  auto candidates = read_import_source(params);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  if (candidates->size() > kMaxImportItems) co_return std::unexpected(EngineError::import_too_large());
  auto existing = existing_urls(m);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  auto allowed = allowed_folders(m);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));

  std::unordered_set<std::string> seen;
  json::Value items = json::Value::array();
  std::uint32_t added = 0;
  std::uint32_t failed = 0;
  for (auto& c : *candidates) {
    const bool dir_dropped = c.dir && !dir_is_allowed(*c.dir, *allowed);
    if (dir_dropped) c.dir.reset();
    std::optional<std::string> reason;
    if (!is_importable_url(c.url)) {
      reason = "invalid";
    } else if (c.completed) {
      reason = "completed";
    } else if (!seen.insert(c.url).second || existing->contains(c.url)) {
      reason = "duplicate";
    } else if (run) {
      auto id = co_await m.add(add_params_of(c), std::nullopt);
      if (id) {
        ++added;
      } else {
        reason = id.error().code();
      }
    }
    if (reason) ++failed;
    items.push_back(item_json(c, reason, dir_dropped));
  }
  co_return json::Value{{"added", added}, {"failed", failed}, {"items", std::move(items)}};
}

}  // namespace orvane::core
