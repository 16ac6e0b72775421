#include "core/media/report.hpp"

#include <algorithm>
#include <string_view>

#include "base/url.hpp"

namespace orvane::core {
namespace {

using proto::EngineError;
using json::Value;

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A text is a string that is neither empty nor "none".
std::optional<std::string> json_text(const Value& object, std::string_view key) {
  const auto* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& text = v->get_ref<const std::string&>();
  if (text.empty() || text == "none") return std::nullopt;
  return text;
}

std::optional<std::string> either_text(const Value& object, std::string_view first, std::string_view second) {
  if (auto text = json_text(object, first)) return text;
  return json_text(object, second);
}

std::optional<std::string> http_url(std::optional<std::string> text) {
  if (text && !base::is_web_address(*text)) return std::nullopt;
  return text;
}

std::optional<double> json_number(const Value& object, std::string_view key) {
  const auto* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::uint64_t> json_count(const Value& object, std::string_view key) {
  const auto* v = member(object, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

bool json_flag(const Value& object, std::string_view key) {
  const auto* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

bool holds_none(const Value& object, std::string_view key) {
  const auto* v = member(object, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == "none";
}

const Value::array_t* json_array(const Value& object, std::string_view key) {
  const auto* v = member(object, key);
  return v && v->is_array() ? &v->get_ref<const Value::array_t&>() : nullptr;
}

std::optional<proto::MediaFormatKind> format_kind(const Value& entry) {
  const bool no_video = holds_none(entry, "vcodec");
  const bool no_audio = holds_none(entry, "acodec");
  if (no_video && no_audio) return std::nullopt;
  if (no_video) return proto::MediaFormatKind::Audio;
  if (no_audio) return proto::MediaFormatKind::Video;
  return proto::MediaFormatKind::Both;
}

std::optional<proto::MediaFormat> parse_media_format(const Value& entry) {
  proto::MediaFormat f;
  f.protocol = json_text(entry, "protocol").value_or("https");
  if (f.protocol == "mhtml") return std::nullopt;
  f.vcodec = json_text(entry, "vcodec");
  f.acodec = json_text(entry, "acodec");
  const auto kind = format_kind(entry);
  if (!kind) return std::nullopt;
  f.kind = *kind;
  f.size = json_count(entry, "filesize");
  f.size_approx = !f.size;
  if (!f.size) f.size = json_count(entry, "filesize_approx");
  auto id = json_text(entry, "format_id");
  if (!id) return std::nullopt;
  f.id = std::move(*id);
  f.ext = json_text(entry, "ext").value_or("");
  if (auto height = json_count(entry, "height"); height && *height <= UINT32_MAX) {
    f.height = static_cast<std::uint32_t>(*height);
  }
  f.fps = json_number(entry, "fps");
  f.tbr = json_number(entry, "tbr");
  f.note = json_text(entry, "format_note");
  return f;
}

std::vector<proto::MediaFormat> media_formats(const Value& report) {
  std::vector<proto::MediaFormat> out;
  const auto* formats = json_array(report, "formats");
  if (!formats) return out;
  for (const auto& entry : *formats) {
    if (json_flag(entry, "has_drm")) continue;
    if (auto f = parse_media_format(entry)) out.push_back(std::move(*f));
  }
  return out;
}

bool report_has_drm(const Value& report) {
  if (json_flag(report, "has_drm")) return true;
  const auto* formats = json_array(report, "formats");
  return formats && !formats->empty() &&
         std::all_of(formats->begin(), formats->end(), [](const Value& f) { return json_flag(f, "has_drm"); });
}

bool wanted_caption(std::string_view lang, const std::vector<std::string>& wanted) {
  return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
    return lang == w || (lang.size() > w.size() && lang.starts_with(w) && lang[w.size()] == '-');
  });
}

proto::MediaSubtitle media_subtitle(const std::string& lang, const Value& tracks, bool automatic) {
  proto::MediaSubtitle s;
  s.lang = lang;
  s.automatic = automatic;
  if (!tracks.is_array()) return s;
  for (const auto& track : tracks) {
    if (!s.name) s.name = json_text(track, "name");
    if (auto ext = json_text(track, "ext")) s.exts.push_back(std::move(*ext));
  }
  return s;
}

void add_subtitles(std::vector<proto::MediaSubtitle>& out, const Value& report, std::string_view key, bool automatic,
                   const std::vector<std::string>& wanted) {
  const auto* group = member(report, key);
  if (!group || !group->is_object()) return;
  // `Value` keeps its members in byte order already.
  for (auto it = group->begin(); it != group->end(); ++it) {
    if (it.key() == "live_chat") continue;
    if (automatic && !wanted_caption(it.key(), wanted)) continue;
    out.push_back(media_subtitle(it.key(), it.value(), automatic));
  }
}

std::optional<std::string> entry_thumbnail(const Value& entry) {
  if (auto thumbnail = json_text(entry, "thumbnail")) return http_url(std::move(thumbnail));
  const auto* thumbnails = json_array(entry, "thumbnails");
  if (!thumbnails || thumbnails->empty()) return std::nullopt;
  return http_url(json_text(thumbnails->back(), "url"));
}

std::optional<proto::PlaylistEntry> parse_playlist_entry(const Value& entry, std::uint32_t index) {
  auto url = http_url(either_text(entry, "webpage_url", "url"));
  if (!url) return std::nullopt;
  return proto::PlaylistEntry{
      .index = index,
      .id = json_text(entry, "id").value_or(""),
      .url = std::move(*url),
      .title = json_text(entry, "title").value_or(""),
      .duration = json_number(entry, "duration"),
      .thumbnail = entry_thumbnail(entry),
  };
}

std::optional<proto::MediaPlaylist> media_playlist(const Value& report) {
  const auto* type = member(report, "_type");
  if (!type || *type != "playlist") return std::nullopt;
  proto::MediaPlaylist playlist;
  playlist.id = json_text(report, "id").value_or("");
  playlist.title = json_text(report, "title").value_or("");
  const auto* entries = json_array(report, "entries");
  if (!entries) return playlist;
  std::uint32_t position = 0;
  for (const auto& entry : *entries) {
    if (auto e = parse_playlist_entry(entry, ++position)) playlist.entries.push_back(std::move(*e));
  }
  return playlist;
}

bool is_direct_or_hls(std::string_view protocol) {
  const bool known = protocol.starts_with("http") || protocol.starts_with("m3u8");
  return known && protocol.find("dash") == std::string_view::npos;
}

std::vector<std::pair<std::string, std::string>> string_members(const Value& object, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto* headers = member(object, key);
  if (!headers || !headers->is_object()) return out;
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    if (it.value().is_string()) out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

}  // namespace

proto::MediaInfo parse_media_info(const Value& report, const std::vector<std::string>& subtitle_langs) {
  proto::MediaInfo info;
  info.title = json_text(report, "title").value_or("video");
  info.uploader = either_text(report, "uploader", "channel");
  info.duration = json_number(report, "duration");
  info.thumbnail = http_url(json_text(report, "thumbnail"));
  info.webpage_url = http_url(either_text(report, "webpage_url", "original_url")).value_or("");
  info.extractor = either_text(report, "extractor_key", "extractor").value_or("");
  info.formats = media_formats(report);
  add_subtitles(info.subtitles, report, "subtitles", false, subtitle_langs);
  add_subtitles(info.subtitles, report, "automatic_captions", true, subtitle_langs);
  info.playlist = media_playlist(report);
  info.drm = report_has_drm(report);
  info.is_live = json_flag(report, "is_live");
  return info;
}

proto::Result<RequestedFormat> parse_requested_format(const Value& entry) {
  RequestedFormat f;
  f.protocol = json_text(entry, "protocol").value_or("https");
  auto url = http_url(json_text(entry, "url"));
  if (!url || !is_direct_or_hls(f.protocol)) return std::unexpected(EngineError::media(proto::MediaFailure::ExtractFailed));
  f.url = std::move(*url);
  f.format_id = json_text(entry, "format_id").value_or("");
  f.ext = json_text(entry, "ext").value_or("mp4");
  f.http_headers = string_members(entry, "http_headers");
  f.vcodec = json_text(entry, "vcodec");
  f.acodec = json_text(entry, "acodec");
  f.size = json_count(entry, "filesize");
  if (!f.size) f.size = json_count(entry, "filesize_approx");
  return f;
}

std::vector<RequestedSubtitle> requested_subtitles(const Value& value) {
  std::vector<RequestedSubtitle> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto url = http_url(json_text(it.value(), "url"));
    if (!url) continue;
    out.push_back({.lang = it.key(),
                   .url = std::move(*url),
                   .ext = json_text(it.value(), "ext").value_or("vtt"),
                   .protocol = json_text(it.value(), "protocol").value_or("")});
  }
  return out;
}

proto::Result<MediaProbe> parse_media_probe(const Value& report) {
  if (json_flag(report, "has_drm")) return std::unexpected(EngineError::drm_protected());
  MediaProbe probe;
  probe.title = json_text(report, "title").value_or("video");
  probe.uploader = json_text(report, "uploader");
  probe.thumbnail = http_url(json_text(report, "thumbnail"));
  probe.is_live = json_flag(report, "is_live");
  const auto* formats = json_array(report, "requested_formats");
  const auto read = [&](const Value& entry) -> proto::Result<void> {
    auto part = parse_requested_format(entry);
    if (!part) return std::unexpected(std::move(part.error()));
    probe.parts.push_back(std::move(*part));
    return {};
  };
  if (formats) {
    for (const auto& entry : *formats) {
      if (auto ok = read(entry); !ok) return std::unexpected(std::move(ok.error()));
    }
  } else if (auto ok = read(report); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (probe.parts.empty()) return std::unexpected(EngineError::media(proto::MediaFailure::ExtractFailed));
  if (const auto* subtitles = member(report, "requested_subtitles")) probe.subtitles = requested_subtitles(*subtitles);
  return probe;
}

}  // namespace orvane::core
