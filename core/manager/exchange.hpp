#pragma once
// The import of download lists and the export of downloads and settings as the manager runs them
// (the readers, checks and texts are in core/exchange).

#include <cstdint>
#include <memory>

#include "base/json/json.hpp"
#include "async/asio.hpp"
#include "proto/error.hpp"
#include "proto/exchange_records.hpp"

namespace orvane::core {

class Manager;

// The `ImportResult` as JSON: {"added", "failed", "items"}; `run` adds the acceptable entries as
// downloads that wait in their queue. A folder outside the download and category folders is
// dropped, and the entry's item says so.
boost::asio::awaitable<proto::Result<json::Value>> import_downloads(std::shared_ptr<Manager> manager,
                                                                    proto::ImportParams params, bool run);

// Writes the chosen downloads, or the settings without their secrets, to the absolute `path`;
// gives the number of downloads or settings written.
boost::asio::awaitable<proto::Result<std::uint64_t>> export_downloads(std::shared_ptr<Manager> manager,
                                                                      proto::ExportParams params);

}  // namespace orvane::core
