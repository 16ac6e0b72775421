#pragma once
// The texts of the export ("export.run"; the manager runs it, core/manager/exchange.hpp): the
// download list as addresses, CSV or JSON, or the settings document without its secrets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "proto/error.hpp"
#include "proto/exchange_records.hpp"
#include "proto/records.hpp"

namespace orvane::core {

// Each download's address and a line feed.
std::string urls_as_lines(const std::vector<proto::Download>& downloads);
// The text quoted when it holds a comma, a double quote or a line feed, quotes doubled inside.
std::string csv_field(std::string_view text);
std::string downloads_as_csv(const std::vector<proto::Download>& downloads);
json::Value download_export_object(const proto::Download& download);
// {"downloads": [...], "orvane_export": 1}, pretty-printed.
std::string downloads_as_json(const std::vector<proto::Download>& downloads);
// {"orvane_settings": 1, "settings": {...}} of the settings without their secrets, pretty-printed;
// `count` gets the number of settings written.
std::string settings_document(proto::SettingsMap settings, std::uint64_t& count);

// The text of `downloads` in `format`.
std::string downloads_text(proto::ExportFormat format, const std::vector<proto::Download>& downloads);
// With `ids`, only the downloads whose id is in it, in their order; ids that match none are ignored.
void keep_listed(std::vector<proto::Download>& downloads, const std::optional<std::vector<std::string>>& ids);
// Writes `content` beside `path` and renames it over, so a failed write leaves the old file whole.
proto::Result<void> write_export(const std::string& path, std::string_view content);

}  // namespace orvane::core
