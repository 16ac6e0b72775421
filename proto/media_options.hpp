#pragma once
// The choices that steer one download of a video page, and their stored JSON text (the row's
// `media_json`): a compact object with all eleven keys in field order, null for an absent field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"

namespace orvane::proto {

// Every field is optional and absent is a state of its own: the readers decide what it means.
struct MediaOptions {
  std::optional<std::string> format_id;
  std::optional<std::uint32_t> quality;
  std::optional<std::string> audio_only;
  std::optional<std::vector<std::string>> subs;
  std::optional<std::string> container;
  std::optional<bool> embed_thumbnail;
  std::optional<bool> embed_metadata;
  std::optional<bool> embed_subs;
  std::optional<bool> live_from_start;
  std::optional<double> clip_start;
  std::optional<double> clip_end;

  static constexpr std::size_t kFieldCount = 11;
  static constexpr std::array<std::string_view, kFieldCount> kFieldNames{
      "format_id",      "quality",    "audio_only",      "subs",       "container", "embed_thumbnail",
      "embed_metadata", "embed_subs", "live_from_start", "clip_start", "clip_end"};

  // The field's index 0 to 10 for an exact name, `kFieldCount` (11) for any other key.
  static std::size_t match_field(std::string_view key);
  // A stored text: an object (any key order, unknown keys skipped, a repeated key refused) or an
  // array of exactly eleven values. The error is the JSON reader's message.
  static json::Read<MediaOptions> from_json_text(std::string_view text);
  std::string to_json_text() const;

  bool operator==(const MediaOptions&) const = default;
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct RecordSpec<proto::MediaOptions> {
  using M = proto::MediaOptions;
  static constexpr std::string_view name = "MediaOptions";
  static const auto& fields() {
    static const auto f = std::tuple{
        optional<&M::format_id>("format_id"),
        optional<&M::quality>("quality"),
        optional<&M::audio_only>("audio_only"),
        optional<&M::subs>("subs"),
        optional<&M::container>("container"),
        optional<&M::embed_thumbnail>("embed_thumbnail"),
        optional<&M::embed_metadata>("embed_metadata"),
        optional<&M::embed_subs>("embed_subs"),
        optional<&M::live_from_start>("live_from_start"),
        optional<&M::clip_start>("clip_start"),
        optional<&M::clip_end>("clip_end"),
    };
    return f;
  }
};

}  // namespace orvane::json
