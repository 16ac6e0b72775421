#include "core/media/options.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/unicode.hpp"

namespace orvane::core {
namespace {

// The longest run one range may span: last minus first stays below this.
constexpr std::uint32_t kMaxRangeSpan = 10001;

std::optional<std::vector<std::string>> string_list(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<std::uint32_t> quality_setting(const SettingReader& settings) {
  const auto value = settings.setting(keys::kMediaDefaultQuality.name);
  if (!value.is_string()) return std::nullopt;
  return base::parse_decimal<std::uint32_t>(value.get_ref<const std::string&>());
}

void fill_flag(const SettingReader& settings, std::optional<bool>& field, FlagKey key) {
  if (field) return;
  const auto value = settings.setting(key.name);
  if (value.is_boolean()) field = value.get<bool>();
}

// One piece of the list: "n" or "first-last", each half trimmed.
std::optional<std::pair<std::uint32_t, std::uint32_t>> item_range(std::string_view piece) {
  const auto dash = piece.find('-');
  const auto first = base::parse_decimal<std::uint32_t>(base::trim(piece.substr(0, dash)));
  const auto last =
      dash == std::string_view::npos ? first : base::parse_decimal<std::uint32_t>(base::trim(piece.substr(dash + 1)));
  if (!first || !last || *first == 0 || *first > *last || *last - *first >= kMaxRangeSpan) return std::nullopt;
  return std::pair{*first, *last};
}

}  // namespace

proto::MediaOptions resolve_media_options(const SettingReader& settings, proto::MediaOptions options) {
  if (!options.quality && !options.format_id) options.quality = quality_setting(settings);
  if (!options.container) {
    const auto value = settings.setting(keys::kMediaContainer.name);
    if (value.is_string()) options.container = value.get<std::string>();
  }
  if (!options.subs) options.subs = subtitle_langs_setting(settings);
  fill_flag(settings, options.embed_subs, keys::kMediaEmbedSubs);
  fill_flag(settings, options.embed_thumbnail, keys::kMediaEmbedThumbnail);
  fill_flag(settings, options.embed_metadata, keys::kMediaEmbedMetadata);
  return options;
}

std::vector<std::string> subtitle_langs_setting(const SettingReader& settings) {
  return string_list(settings.setting(keys::kMediaSubtitleLangs.name)).value_or(std::vector<std::string>{});
}

proto::Result<std::vector<std::uint32_t>> parse_playlist_items(std::string_view text) {
  std::vector<std::uint32_t> items;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = base::trim(rest.substr(0, comma));
    if (!piece.empty()) {
      const auto range = item_range(piece);
      if (!range) return std::unexpected(proto::EngineError::invalid(fmt::format("invalid playlist items: {}", text)));
      for (auto n = range->first;; ++n) {
        items.push_back(n);
        if (n == range->second) break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace orvane::core
