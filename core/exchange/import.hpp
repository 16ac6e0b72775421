#pragma once
// The pieces of the import of download lists ("import.preview", "import.run"; the manager runs it,
// core/manager/exchange.hpp): a file in one of the list formats, or the other download manager's
// registry list, checked entry by entry. A list may name only folders inside the download folders:
// any other folder is dropped and the item says so, so a foreign list cannot aim a download at a
// place such as ~/.config/autostart.

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "core/exchange/readers.hpp"
#include "proto/add_params.hpp"
#include "proto/error.hpp"
#include "proto/exchange_records.hpp"

namespace orvane::core {

inline constexpr std::uint64_t kMaxImportFileBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxImportItems = 10'000;
inline constexpr std::string_view kDirDroppedNote = "the folder is outside the download folders and is not used";

// The candidates of the file at `path` (or of the registry list for "idm"), before any check.
proto::Result<Candidates> read_import_source(const proto::ImportParams& params);

// True when `dir` is absolute and, once "." and ".." are applied, one of `allowed` or inside one.
bool dir_is_allowed(std::string_view dir, const std::vector<std::string>& allowed);

// An address the import accepts: it parses, has a host and an http, https, ftp, ftps or sftp scheme.
bool is_importable_url(std::string_view text);

// What `Manager::add` receives for an entry: added waiting, never started.
proto::AddParams import_add_params(const ImportCandidate& candidate);

// One `ImportItem` {"filename", "ok", "reason", "url"}, with "note" when its folder was dropped.
json::Value import_item_json(const ImportCandidate& candidate, const std::optional<std::string>& reason, bool dir_dropped);

}  // namespace orvane::core
