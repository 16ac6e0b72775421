#pragma once
// Our own reading of metainfo bytes: what the status and the file checks need, with the refusal
// rules of the engine's file preparation applied here, since the engine itself sanitises instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/error.hpp"

namespace orvane::core::torrent {

struct MetaFile {
  std::string path;  // components joined with "/"
  std::uint64_t size = 0;
  bool pad = false;
};

struct Metainfo {
  std::string info_hash;  // 40 lower-case hex digits of the info section's SHA-1
  std::optional<std::string> name;
  bool has_file_list = false;  // the form for several files, whatever its length
  // Every entry in metainfo order; none when the list is refused.
  std::optional<std::vector<MetaFile>> files;
  std::vector<std::string> trackers;  // the announce list's tiers, else the single announce
};

// Fails with the reader's message for bytes that are not a bencoded dictionary with an info
// dictionary.
proto::Result<Metainfo> read_metainfo(std::string_view bytes);

}  // namespace orvane::core::torrent
