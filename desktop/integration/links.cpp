/*
 * Reduces outside text to a single web link or nothing. Copied text and the value inside a deep
 * link both end in extract_http_link, so the limits on length, white space, scheme and host are
 * kept in one place. The clipboard path then also compares the file extension with the user's
 * list.
 */
#include "desktop/integration/links.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/unicode.hpp"
#include "desktop/config/config.hpp"

namespace orvane::desktop {

namespace {

bool has_inner_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto scalar = base::decode_utf8(text, at);
    if (scalar.valid && base::is_unicode_space(scalar.code_point)) return true;
    at += scalar.length;
  }
  return false;
}

// HTML-form decoding of one name or value: "+" is a space, then percent escapes; bytes that are
// not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // Only a "+" written as such becomes a space; an escaped "%2B" gives 2 * 16 + 11 = 43, a
      // real plus. An escape that is cut short or not hexadecimal stays as it is.
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && base::hex_value(text[i + 1]) >= 0 &&
               base::hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(base::hex_value(text[i + 1]) * 16 + base::hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Checked once all bytes are joined, because one character may span several escapes, as in
  // "%C3%A9".
  return base::to_valid_utf8(bytes);
}

}  // namespace

std::optional<std::string> extract_http_link(std::string_view text) {
  std::string_view trimmed = base::trim(text);
  // The limit counts bytes after trimming, so surrounding white space does not use it up.
  if (trimmed.size() > kLongestLink || has_inner_space(trimmed)) return std::nullopt;
  auto url = base::Url::parse(trimmed);
  if (!url || !url->is_web() || url->hostname().empty()) return std::nullopt;
  return url->href();
}

std::optional<std::string> clipboard_link_offer(std::string_view text, std::string_view extensions) {
  auto link = extract_http_link(text);
  if (!link) return std::nullopt;
  auto url = base::Url::parse(*link);
  if (!url || url->has_opaque_path()) return std::nullopt;
  std::string_view path = url->pathname();
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Only the last path segment counts: "/x/File.TAR.GZ" gives "gz", while a path ending in "/" has
  // an empty segment and is not offered.
  std::string segment = base::unicode_lower(path.substr(slash + 1));
  auto dot = segment.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string_view extension = std::string_view(segment).substr(dot + 1);

  std::string_view rest = extensions;
  while (!rest.empty()) {
    rest = base::trim_start(rest);
    std::size_t end = 0;
    while (end < rest.size()) {
      auto scalar = base::decode_utf8(rest, end);
      if (scalar.valid && base::is_unicode_space(scalar.code_point)) break;
      end += scalar.length;
    }
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    // Only white space was left; rest is now empty and the loop ends.
    if (word.empty()) continue;
    // For a word made only of dots the search gives npos, which min cuts to the word's length so
    // that remove_prefix stays in range.
    word.remove_prefix(std::min(word.find_first_not_of('.'), word.size()));
    if (base::ascii_iequals(word, extension)) return link;
  }
  return std::nullopt;
}

std::optional<std::string> parse_deep_link(const base::Url& url) {
  if (url.scheme() != config::kDeepLinkScheme || url.hostname() != "add") return std::nullopt;
  std::string_view query = url.search();
  if (!query.empty()) query.remove_prefix(1);
  while (true) {
    // Pairs are split before decoding, so an escaped "&" or "=" inside the link stays part of its
    // value.
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string_view name = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      // The first "url" decides: when its value is refused, a later one is not tried.
      if (form_decode(name) == "url") return extract_http_link(form_decode(value));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::optional<std::string> parse_deep_link_text(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) return std::nullopt;
  return parse_deep_link(*url);
}

}  // namespace orvane::desktop
