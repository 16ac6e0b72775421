#pragma once
// Metalink documents (versions 3 and 4) read into the files they list: each file's best-ranked
// addresses and its strongest whole-file hash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/error.hpp"

namespace orvane::core {

struct MetalinkFile {
  std::string name;               // one safe file-name component
  std::vector<std::string> urls;  // in the order of use, never empty, no repeats
  std::optional<std::string> checksum;  // "<type>:<hex>"
  bool operator==(const MetalinkFile&) const = default;
};

// The files in document order, never empty; every failure is `EngineError::Invalid`. A document
// type declaration is refused.
proto::Result<std::vector<MetalinkFile>> import_metalink(std::string_view text);

// A sort key read as a signed 64-bit decimal ("+" or "-" then digits only); none otherwise.
std::optional<std::int64_t> metalink_number(std::string_view text);

}  // namespace orvane::core
