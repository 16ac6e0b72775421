#include "core/exchange/export.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "core/diagnostics/report.hpp"
#include "platform/files.hpp"

namespace orvane::core {
namespace {

using proto::EngineError;

std::string state_text(proto::DownloadState state) {
  return std::string(json::EnumNames<proto::DownloadState>::names[static_cast<std::size_t>(state)]);
}

}  // namespace

std::string urls_as_lines(const std::vector<proto::Download>& downloads) {
  std::string out;
  for (const auto& d : downloads) {
    out += d.url;
    out += '\n';
  }
  return out;
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string downloads_as_csv(const std::vector<proto::Download>& downloads) {
  std::string out = "url,filename,dir,size,state,added_at\n";
  for (const auto& d : downloads) {
    out += csv_field(d.url) + ',' + csv_field(d.filename) + ',' + csv_field(d.dir) + ',';
    if (d.size) out += std::to_string(*d.size);
    out += ',' + state_text(d.state) + ',' + std::to_string(d.added_at) + '\n';
  }
  return out;
}

json::Value download_export_object(const proto::Download& d) {
  return json::Value{{"added_at", d.added_at},
                     {"dir", d.dir},
                     {"filename", d.filename},
                     {"referer", d.referer ? json::Value(*d.referer) : json::Value(nullptr)},
                     {"size", d.size ? json::Value(*d.size) : json::Value(nullptr)},
                     {"state", state_text(d.state)},
                     {"url", d.url}};
}

std::string downloads_as_json(const std::vector<proto::Download>& downloads) {
  json::Value list = json::Value::array();
  for (const auto& d : downloads) list.push_back(download_export_object(d));
  return json::dump_indented(json::Value{{"downloads", std::move(list)}, {"orvane_export", 1}}, 2);
}

std::string settings_document(proto::SettingsMap settings, std::uint64_t& count) {
  auto snapshot = settings_snapshot_without_secrets(std::move(settings));
  if (!snapshot.is_object()) snapshot = json::Value::object();
  count = snapshot.size();
  return json::dump_indented(json::Value{{"orvane_settings", 1}, {"settings", std::move(snapshot)}}, 2);
}

std::string downloads_text(proto::ExportFormat format, const std::vector<proto::Download>& downloads) {
  switch (format) {
    case proto::ExportFormat::Csv:
      return downloads_as_csv(downloads);
    case proto::ExportFormat::Json:
      return downloads_as_json(downloads);
    default:
      return urls_as_lines(downloads);
  }
}

proto::Result<void> write_export(const std::string& path, std::string_view content) {
  if (auto written = platform::replace_file(path, content); !written) {
    return std::unexpected(EngineError::io(written.error()));
  }
  return {};
}

void keep_listed(std::vector<proto::Download>& downloads, const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return;
  const std::unordered_set<std::string> wanted(ids->begin(), ids->end());
  std::erase_if(downloads, [&](const proto::Download& d) { return !wanted.contains(d.id); });
}

}  // namespace orvane::core
