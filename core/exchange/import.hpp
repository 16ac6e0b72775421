#pragma once
// The import of download lists ("import.preview", "import.run"): a file in one of the list formats,
// or the other download manager's registry list, checked entry by entry and, when run, added as
// downloads that wait in their queue. A list may name only folders inside the download folders:
// any other folder is dropped and the item says so, so a foreign list cannot aim a download at a
// place such as ~/.config/autostart.

#include <memory>

#include "base/json/json.hpp"
#include "core/async/asio.hpp"
#include "core/exchange/readers.hpp"
#include "proto/error.hpp"
#include "proto/exchange_records.hpp"

namespace orvane::core {

class Manager;

inline constexpr std::uint64_t kMaxImportFileBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxImportItems = 10'000;
inline constexpr std::string_view kDirDroppedNote = "the folder is outside the download folders and is not used";

// The candidates of the file at `path` (or of the registry list for "idm"), before any check.
proto::Result<Candidates> read_import_source(const proto::ImportParams& params);

// True when `dir` is absolute and, once "." and ".." are applied, one of `allowed` or inside one.
bool dir_is_allowed(std::string_view dir, const std::vector<std::string>& allowed);

// The `ImportResult` as JSON: {"added", "failed", "items"}; `run` adds the acceptable entries.
boost::asio::awaitable<proto::Result<json::Value>> import_downloads(std::shared_ptr<Manager> manager,
                                                                    proto::ImportParams params, bool run);

}  // namespace orvane::core
