#pragma once
// Parameter records of the "helpers.*" methods.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"

namespace orvane::proto {

struct HelpersUpdateParams {
  std::optional<std::vector<std::string>> names;  // none: yt-dlp, then ffmpeg
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct RecordSpec<proto::HelpersUpdateParams> {
  using P = proto::HelpersUpdateParams;
  static constexpr std::string_view name = "HelpersUpdateParams";
  static const auto& fields() {
    static const auto f = std::tuple{optional<&P::names>("names")};
    return f;
  }
};

}  // namespace orvane::json
