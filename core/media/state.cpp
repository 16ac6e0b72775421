#include "core/media/state.hpp"

#include <algorithm>

#include "base/json/json.hpp"
#include "base/unicode.hpp"
#include "platform/files.hpp"

namespace orvane::core {

namespace fs = std::filesystem;

MediaState parse_media_state(std::string_view text) {
  auto value = json::parse(text, {.reject_duplicate_keys = true});
  if (!value) return {};
  auto state = json::read_record<MediaState>(*value);
  if (!state) return {};
  return std::move(*state);
}

std::string media_state_text(const MediaState& state) { return json::to_json_text(state); }

MediaState read_media_state(const fs::path& path) {
  const auto text = platform::read_file(path);
  if (!text) return {};
  auto state = parse_media_state(*text);
  std::erase_if(state.parts, [](const std::string& part) {
    std::error_code ec;
    return !fs::is_regular_file(fs::path(part), ec);
  });
  return state;
}

proto::Result<void> write_media_state(const fs::path& path, const MediaState& state) {
  // A path JSON cannot carry would be written mangled and never match its file again.
  const auto valid = [](const std::string& text) { return base::is_valid_utf8(text); };
  if (!valid(state.format) || !std::all_of(state.parts.begin(), state.parts.end(), valid)) {
    return std::unexpected(proto::EngineError::io("a part path is not valid UTF-8"));
  }
  if (auto written = platform::replace_file(path, media_state_text(state), 0600); !written) {
    return std::unexpected(proto::EngineError::io(written.error()));
  }
  return {};
}

}  // namespace orvane::core
