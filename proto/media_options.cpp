/*
 * Converts media options to and from JSON text through the record's field table, and finds field
 * names by linear search.
 */
#include "proto/media_options.hpp"

namespace orvane::proto {

std::size_t MediaOptions::match_field(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == key) return i;
  }
  return kFieldCount;
}

json::Read<MediaOptions> MediaOptions::from_json_text(std::string_view text) {
  auto value = json::parse(text, {.reject_duplicate_keys = true});
  // Only the message is carried over, so both steps fail with one error type.
  if (!value) return std::unexpected(json::ReadError{std::move(value.error().message)});
  return json::read_record<MediaOptions>(*value);
}

std::string MediaOptions::to_json_text() const { return json::to_json_text(*this); }

}  // namespace orvane::proto
