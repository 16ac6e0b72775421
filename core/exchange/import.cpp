#include "core/exchange/import.hpp"

#include <filesystem>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/exchange/registry.hpp"
#include "core/names/filename.hpp"
#include "platform/files.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using proto::EngineError;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

proto::Result<std::string> read_whole_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  if (size > kMaxImportFileBytes) return std::unexpected(EngineError::import_too_large());
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(EngineError::io(bytes.error()));
  return std::move(*bytes);
}

}  // namespace

bool is_importable_url(std::string_view text) {
  const auto url = base::Url::parse(text);
  if (!url || url->hostname().empty()) return false;
  const auto scheme = url->scheme();
  return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ftps" || scheme == "sftp";
}

proto::AddParams import_add_params(const ImportCandidate& c) {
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

json::Value import_item_json(const ImportCandidate& c, const std::optional<std::string>& reason, bool dir_dropped) {
  json::Value item{{"url", c.url},
                   {"filename", c.filename ? json::Value(sanitize_filename(*c.filename)) : json::Value(nullptr)},
                   {"ok", !reason},
                   {"reason", reason ? json::Value(*reason) : json::Value(nullptr)}};
  if (dir_dropped) item["note"] = kDirDroppedNote;
  return item;
}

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

}  // namespace orvane::core
