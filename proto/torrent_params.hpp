#pragma once
// Records of the torrent methods, read with the record kit.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"

namespace orvane::proto {

// "torrent.setFiles": the indexes in the order given, repeats kept.
struct TorrentFilesParams {
  std::string id;
  std::vector<std::uint32_t> files;
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct RecordSpec<proto::TorrentFilesParams> {
  using P = proto::TorrentFilesParams;
  static constexpr std::string_view name = "TorrentFilesParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::id>("id"), required<&P::files>("files")};
    return f;
  }
};

}  // namespace orvane::json
