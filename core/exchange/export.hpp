#pragma once
// The export ("export.run"): the download list as addresses, CSV or JSON, or the settings document
// without its secrets, written to an absolute path the user names. The file is written beside its
// place and renamed over it, so a failed export leaves the old file as it was.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "core/async/asio.hpp"
#include "proto/error.hpp"
#include "proto/exchange_records.hpp"
#include "proto/records.hpp"

namespace orvane::core {

class Manager;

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

// The number of downloads or settings written.
boost::asio::awaitable<proto::Result<std::uint64_t>> export_downloads(std::shared_ptr<Manager> manager,
                                                                      proto::ExportParams params);

}  // namespace orvane::core
