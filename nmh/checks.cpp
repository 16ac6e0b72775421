/*
 * Tests text fields by length and content, reduces file names to comparable keys and turns a list
 * of media formats into JSON options. The functions share no mutable state and can be called in
 * any order. Length limits count bytes, while tests that must understand non-ASCII text walk
 * decoded scalars through all_scalars. relink_matches compares two name_key results, and
 * video_options chooses between formats with format_is_better, which ranks by protocol first and
 * by score second.
 */
#include "nmh/checks.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/unicode.hpp"

namespace orvane::nmh {
namespace {

constexpr std::size_t kMaxUrlBytes = 8192;
constexpr std::size_t kMaxProxyBytes = 300;
constexpr std::size_t kMaxPostTypeBytes = 200;
constexpr std::size_t kMaxFormatIdBytes = 100;
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMinStemChars = 3;
constexpr double kHighFrameRate = 50.0;

// Calls `visit` with every scalar of `text`; stops and answers false when it does.
template <class F>
bool all_scalars(std::string_view text, F visit) {
  for (std::size_t at = 0; at < text.size();) {
    const auto s = base::decode_utf8(text, at);
    if (!visit(s.code_point)) return false;
    at += s.length;
  }
  return true;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  // The comma expression counts and then yields true, so the walk runs to the end of the text.
  all_scalars(text, [&](char32_t) { return ++n, true; });
  return n;
}

// Alphabetic is a wider property than the letter categories, and the three number types add
// characters such as "²", so stems in any script keep their content.
bool is_letter_or_digit(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string unicode_lower(std::string_view text) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps keys the same on every machine; under Turkish rules "I" would become a
  // dotless "ı" and equal names would differ.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool is_direct(const proto::MediaFormat& f) { return f.protocol == "http" || f.protocol == "https"; }

// The size counts only when there is no tbr. With neither, the score is 0, so the format ties with
// others that lack both.
double score(const proto::MediaFormat& f) {
  if (f.tbr) return *f.tbr;
  if (f.size) return static_cast<double>(*f.size);
  return 0;
}

json::Value size_or_null(std::optional<std::uint64_t> size) { return size ? json::Value(*size) : json::Value(nullptr); }

}  // namespace

bool check_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const auto scheme = base::ascii_lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  if (url.size() > kMaxUrlBytes) return false;
  return all_scalars(url, [](char32_t c) {
    // The first two tests reject ASCII control characters, the blank, DEL and the C1 range; the
    // last covers white space beyond ASCII.
    return c >= 0x21 && !(c >= 0x7F && c <= 0x9F) && !base::is_unicode_space(c);
  });
}

bool proxy_ok(std::string_view proxy) {
  return proxy.size() <= kMaxProxyBytes && all_scalars(proxy, [](char32_t c) { return !base::is_unicode_space(c); });
}

bool post_type_ok(std::string_view post_type) {
  // A byte search is enough here, because UTF-8 never uses the bytes of "\r" or "\n" inside a
  // longer sequence.
  return post_type.size() <= kMaxPostTypeBytes && post_type.find_first_of("\r\n") == std::string_view::npos;
}

bool format_id_ok(std::string_view id) {
  if (id.empty() || id.size() > kMaxFormatIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    // "+" has to stay allowed: video_options joins a video id and an audio id with it.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
}

std::optional<std::string> normalise_host(std::string_view host) {
  // Trimming comes first, so surrounding blanks do not count towards the limit. Non-ASCII letters
  // are left as they are and then fail the character test.
  std::string h = base::ascii_lower(base::trim(host));
  if (h.empty() || h.size() > kMaxHostBytes) return std::nullopt;
  const bool allowed = std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.';
  });
  if (!allowed) return std::nullopt;
  return h;
}

std::string name_from_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// "My Film (1).MKV" becomes ext "mkv" and stem "my film (1)"; the loop strips that to "my film"
// and the filter leaves "myfilm". Without a dot the whole name is the stem and ext stays empty.
NameKey name_key(std::string_view name) {
  const std::string lower = unicode_lower(name);
  const auto dot = lower.rfind('.');
  NameKey key;
  std::string stem = lower.substr(0, dot);
  if (dot != std::string::npos) key.ext = lower.substr(dot + 1);
  // Real numbers at the end go as well: "episode 12" and "episode 13" share a key, so
  // relink_matches also needs the equal size to tell files apart.
  while (!stem.empty() && (std::string_view("0123456789 ()_-").find(stem.back()) != std::string_view::npos)) {
    stem.pop_back();
  }
  all_scalars(stem, [&](char32_t c) {
    if (is_letter_or_digit(c)) base::append_utf8(key.stem, c);
    return true;
  });
  return key;
}

bool relink_matches(const proto::Download& item, std::uint64_t size, std::string_view candidate) {
  const auto& code = item.error_code;
  const bool expired = item.state == proto::DownloadState::LinkExpired ||
                       (code && (*code == "http_403" || *code == "http_410" || *code == "link_expired"));
  if (!expired || item.size != size) return false;
  const NameKey a = name_key(item.filename);
  const NameKey b = name_key(candidate);
  if (a.ext != b.ext) return false;
  // An empty stem is contained in every other and a very short one in many, so both need three
  // scalars before the containment test below means anything.
  if (scalar_count(a.stem) < kMinStemChars || scalar_count(b.stem) < kMinStemChars) return false;
  // Either stem may be the longer one: "report" matches "reportfinal" in both directions.
  return a.stem.find(b.stem) != std::string::npos || b.stem.find(a.stem) != std::string::npos;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // Advancing by whole scalars keeps the cut from splitting a multi-byte character.
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += base::decode_utf8(text, at).length;
  return std::string(text.substr(0, at));
}

// A direct http(s) format wins whatever the scores. Equal formats give false both ways, so callers
// that replace on true keep the first one seen.
bool format_is_better(const proto::MediaFormat& a, const proto::MediaFormat& b) {
  if (is_direct(a) != is_direct(b)) return is_direct(a);
  return score(a) > score(b);
}

json::Value video_options(const std::vector<proto::MediaFormat>& formats) {
  using Kind = proto::MediaFormatKind;
  // Points into `formats`, as the map does. The best audio is known only after the whole list is
  // read, so options are built in a second loop.
  const proto::MediaFormat* audio = nullptr;
  // (height, high frame rate) -> the format kept for it; walked backwards: highest first, and
  // the high-frame-rate group before the other of one height.
  std::map<std::pair<std::uint32_t, bool>, const proto::MediaFormat*> groups;
  for (const auto& f : formats) {
    if (f.kind == Kind::Audio) {
      if (!audio || format_is_better(f, *audio)) audio = &f;
      continue;
    }
    if (!f.height || *f.height == 0) continue;
    // At 1080 lines, 50 fps falls into the group labelled "1080p60" and 30 fps into "1080p"; an
    // unknown rate counts as not high.
    const bool hfr = f.fps && *f.fps >= kHighFrameRate;
    auto [it, fresh] = groups.try_emplace({*f.height, hfr}, &f);
    if (!fresh && format_is_better(f, *it->second)) it->second = &f;
  }
  json::Value options = json::Value::array();
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    const auto [height, hfr] = it->first;
    const proto::MediaFormat& f = *it->second;
    json::Value option{{"label", fmt::format("{}p{}", height, hfr ? "60" : "")}, {"height", height}};
    // Only a Kind::Video format is paired with the audio, giving an id like "v1+a1". The summed
    // size is null unless both sizes are known, and one approximate part makes the total
    // approximate.
    if (f.kind == Kind::Video && audio) {
      option["format_id"] = f.id + "+" + audio->id;
      option["size"] = f.size && audio->size ? json::Value(*f.size + *audio->size) : json::Value(nullptr);
      option["approx"] = f.size_approx || audio->size_approx;
    } else {
      option["format_id"] = f.id;
      option["size"] = size_or_null(f.size);
      option["approx"] = f.size_approx;
    }
    options.push_back(std::move(option));
  }
  return options;
}

}  // namespace orvane::nmh
