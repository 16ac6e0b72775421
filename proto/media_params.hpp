#pragma once
// Parameter records of "media.add" and "media.extract".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/json/record.hpp"
#include "proto/media_options.hpp"

namespace orvane::proto {

// "media.add" reads its own fields and, from the same object, the media options.
struct MediaAddParams {
  std::string url;
  std::optional<std::string> dir;
  std::optional<std::string> filename;
  std::optional<std::int64_t> queue;
  std::optional<bool> start;
  std::optional<std::string> playlist_items;
  std::optional<std::string> name_template;
  std::optional<std::string> subfolder;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> cookies;
  std::optional<std::string> referer;
  MediaOptions options;  // not a key of its own
};

struct MediaExtractParams {
  std::string url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> cookies;
  std::optional<std::string> referer;
};

// Own fields first (a wrong one before a missing `url`), then the media options of the same
// object; an object only.
json::Read<MediaAddParams> read_media_add_params(const json::Value& params);

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct RecordSpec<proto::MediaAddParams> {
  using P = proto::MediaAddParams;
  static constexpr std::string_view name = "MediaAddParams";
  static constexpr bool by_name_only = true;
  static const auto& fields() {
    static const auto f = std::tuple{
        required<&P::url>("url"),
        optional<&P::dir>("dir"),
        optional<&P::filename>("filename"),
        optional<&P::queue>("queue"),
        optional<&P::start>("start"),
        optional<&P::playlist_items>("playlist_items"),
        optional<&P::name_template>("name_template"),
        optional<&P::subfolder>("subfolder"),
        optional<&P::headers>("headers"),
        optional<&P::cookies>("cookies"),
        optional<&P::referer>("referer"),
    };
    return f;
  }
};

template <>
struct RecordSpec<proto::MediaExtractParams> {
  using P = proto::MediaExtractParams;
  static constexpr std::string_view name = "MediaExtractParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::url>("url"), optional<&P::headers>("headers"),
                                     optional<&P::cookies>("cookies"), optional<&P::referer>("referer")};
    return f;
  }
};

}  // namespace orvane::json

namespace orvane::proto {

inline json::Read<MediaAddParams> read_media_add_params(const json::Value& params) {
  auto own = json::read_record<MediaAddParams>(params);
  if (!own) return own;
  if (params.is_object()) {
    auto options = json::read_record<MediaOptions>(params);
    if (!options) return std::unexpected(std::move(options.error()));
    own->options = std::move(*options);
  }
  return own;
}

}  // namespace orvane::proto
