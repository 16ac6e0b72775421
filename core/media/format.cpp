/*
 * Turns media choices into a yt-dlp format expression and a name template into a file name. The
 * expression lists alternatives separated by "/", which the extractor tries from left to right, so
 * the order in which `video_selector` appends them is the order of preference. The name functions
 * share `replace_all`, a single left-to-right pass that does not look again at the text it has
 * just inserted.
 */
#include "core/media/format.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/names/filename.hpp"

namespace orvane::core {
namespace {

// In yt-dlp's filters "^=" means starts with, "*=" contains, and "!" negates. "https" therefore
// passes, while "http_dash_segments" is kept out.
constexpr std::string_view kDirect = "[protocol^=http][protocol!*=dash]";
constexpr std::string_view kHls = "[protocol^=m3u8]";

struct ContainerFilters {
  std::string_view video;
  std::string_view audio;
  bool prefer_avc = false;
};

// Exact, case-sensitive: "MKV" is an unknown container and gets the mp4 filters.
ContainerFilters container_filters(const std::optional<std::string>& container) {
  if (container == "mkv") return {};
  if (container == "webm") return {"[ext=webm]", "[ext=webm]", false};
  return {"[ext=mp4]", "[ext=m4a]", true};
}

std::string video_selector(const proto::MediaOptions& options) {
  const std::string h = options.quality ? fmt::format("[height<={}]", *options.quality) : std::string();
  const auto c = container_filters(options.container);
  std::string out;
  // For mp4 at quality 1080 the first choice begins "bv*[height<=1080][vcodec^=avc1]" and is
  // joined to m4a audio. H.264 comes before other codecs in an mp4 file; the next alternative
  // drops that wish.
  if (c.prefer_avc) out += fmt::format("bv*{}[vcodec^=avc1]{}+ba{}{}/", h, kDirect, c.audio, kDirect);
  out += fmt::format("bv*{}{}{}+ba{}{}", h, c.video, kDirect, c.audio, kDirect);
  out += fmt::format("/bv*{}{}+ba{}", h, kDirect, kDirect);
  out += fmt::format("/b{}{}", h, kDirect);
  out += fmt::format("/b{}{}", h, kHls);
  out += fmt::format("/bv*{}{}+ba{}", h, kHls, kHls);
  // No height limit in the last two: a page whose streams are all higher still finds one.
  out += fmt::format("/b{}/b{}", kDirect, kHls);
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. When "%" becomes "%%", starting again at the same
  // place would find the new "%" and loop forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string format_selector(const proto::MediaOptions& options) {
  if (options.format_id) return *options.format_id;
  if (options.audio_only) return fmt::format("ba{}/ba{}/b{}/b{}", kDirect, kHls, kDirect, kHls);
  return video_selector(options);
}

std::string expand_name_template(std::string_view name_template, std::uint32_t index, std::string_view title,
                                 std::string_view id, std::string_view uploader, std::optional<std::uint32_t> height) {
  std::string name(name_template);
  if (height) {
    replace_all(name, "{height}", fmt::format("{}", *height));
  } else {
    // The bracketed form goes first, with its leading space. Were the bare placeholder removed
    // before it, "Film [{height}p]" would end as "Film [p]".
    replace_all(name, " [{height}p]", "");
    replace_all(name, "{height}", "");
  }
  // Pads to at least two digits: 7 becomes "07", 123 stays "123".
  replace_all(name, "{index}", fmt::format("{:02}", index));
  replace_all(name, "{title}", title);
  replace_all(name, "{id}", id);
  replace_all(name, "{uploader}", uploader);
  return sanitize_filename(base::trim(name));
}

std::string extractor_template_literal(std::string_view text) {
  std::string out(text);
  replace_all(out, "%", "%%");
  return out;
}

std::string media_file_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace orvane::core
