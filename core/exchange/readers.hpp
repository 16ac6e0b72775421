#pragma once
// The readers of download lists in the formats other programs write: plain address lists, CSV
// tables, JSON (as the export writes it), EF2 export files and aria2 input files. Each gives the
// entries in file order, unchecked; the import judges them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "proto/error.hpp"
#include "proto/exchange_records.hpp"

namespace orvane::core {

struct ImportCandidate {
  std::string url;  // as written, possibly empty
  std::optional<std::string> filename;
  std::optional<std::string> dir;
  std::optional<std::string> referer;
  std::optional<std::string> cookie;
  std::map<std::string, std::string> headers;
  bool completed = false;  // only the registry list marks finished entries

  bool operator==(const ImportCandidate&) const = default;
};

using Candidates = std::vector<ImportCandidate>;

// The format for "auto": the file name's extension first (json, ef2, csv), then the content.
proto::ImportFormat detect_import_format(std::string_view path, std::string_view text);

// One CSV line split at commas outside double quotes; quotes are dropped, "" inside quotes is one.
std::vector<std::string> parse_csv(std::string_view line);

Candidates read_txt_list(std::string_view text);
proto::Result<Candidates> read_csv_list(std::string_view text);
proto::Result<Candidates> read_json_list(std::string_view text);
ImportCandidate import_item_from_json(const json::Value& element);
Candidates read_ef2_list(std::string_view text);
Candidates read_aria2_list(std::string_view text);

// The reader of `format` (not auto, not idm) over the decoded text.
proto::Result<Candidates> read_list(proto::ImportFormat format, std::string_view text);

// The text's lines: cut at line feeds, a carriage return before one removed.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace orvane::core
