#include "core/names/filename.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>

#include <re2/re2.h>

#include "base/hex.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

// One step of lossy UTF-8 decoding: a scalar, or U+FFFD standing for the maximal invalid
// subpart, so each broken sequence becomes exactly one replacement character.
using base::append_utf8;
using Scalar = base::Utf8Scalar;
constexpr char32_t kReplacement = base::kReplacementCharacter;

Scalar next_scalar(std::string_view text, std::size_t at) { return base::decode_utf8(text, at); }

std::string utf8_lossy(std::string_view bytes) { return base::to_valid_utf8(bytes); }

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

using base::hex_value;

// A "%" without two hex digits after it stays literal.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of `text` of at most `limit` bytes that does not split a character.
std::string_view cut_to(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // A character is at most four bytes: past three continuation bytes there is no lead to keep.
  for (std::size_t back = 0; back <= 3 && back <= limit; ++back) {
    if (!is_continuation(text[limit - back])) return text.substr(0, limit - back);
  }
  return text.substr(0, limit);
}

// The extension a cut keeps: from the last "." (not the first byte) when at most 16 bytes long.
std::size_t kept_extension_start(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.size();
  if (name.size() - dot > kMaxKeptExtensionBytes) return name.size();
  return dot;
}

// `name` cut to `limit` bytes, keeping its short extension whole.
std::string cut_keeping_extension(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return std::string(name);
  const std::size_t ext = kept_extension_start(name);
  const std::string_view extension = name.substr(ext);
  std::string out(cut_to(name.substr(0, ext), limit - extension.size()));
  out += extension;
  return out;
}

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool is_replaced(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return c < 0x20 || (c >= 0x7F && c <= 0x9F);
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_device_name(std::string_view name) {
  const std::string head = base::ascii_lower(name.substr(0, name.find('.')));
  if (head == "con" || head == "prn" || head == "aux" || head == "nul") return true;
  return head.size() == 4 && (head.starts_with("com") || head.starts_with("lpt")) &&
         is_ascii_digit(head[3]);
}

// FNV-1a: stable across builds and runs, which work-file names must be to resume.
std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::string hash_tag(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "~";
  const std::uint32_t h = fnv1a(name);
  for (int shift = 28; shift >= 0; shift -= 4) tag += kHex[(h >> shift) & 0xF];
  return tag;
}

// Anything at the path, a dangling link included, makes it taken; a failed look counts as free.
bool is_free(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return ec || st.type() == fs::file_type::not_found;
}

// "stem (n).ext", with the stem shortened when the whole would pass 255 bytes.
std::string numbered_parts(std::string_view stem, std::string_view ext, std::uint64_t n) {
  const std::string number = " (" + std::to_string(n) + ")";
  if (stem.size() + number.size() + ext.size() <= kMaxNameBytes) {
    return std::string(stem) + number + std::string(ext);
  }
  if (ext.size() > kMaxKeptExtensionBytes) {
    // An overlong extension is not kept apart: cut the whole name and number its end.
    const std::string whole = std::string(stem) + std::string(ext);
    return std::string(cut_to(whole, kMaxNameBytes - number.size())) + number;
  }
  return std::string(cut_to(stem, kMaxNameBytes - number.size() - ext.size())) + number +
         std::string(ext);
}

std::vector<std::string_view> split_parameters(std::string_view value) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\') {
      ++i;  // the next character is ordinary
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      pieces.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(value.substr(std::min(start, value.size())));
  return pieces;
}

std::optional<std::string> extended_filename(std::string_view value) {
  const std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string bytes = percent_decode(value.substr(second + 1));
  if (base::ascii_iequals(value.substr(0, first), "utf-8")) return utf8_lossy(bytes);
  return latin1_to_utf8(bytes);
}

std::string plain_filename(std::string_view value) {
  std::string out;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    const std::string_view inner = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] != '\\') {
        out += inner[i];
      } else if (i + 1 < inner.size()) {
        out += inner[++i];
      } else {
        break;  // a backslash before the closing quote ends the value
      }
    }
  } else {
    out = std::string(value);
  }
  if (out.find('%') != std::string::npos) {
    std::string decoded = percent_decode(out);
    if (base::is_valid_utf8(decoded)) out = std::move(decoded);
  }
  return out;
}

// The first run of non-white-space characters.
std::string_view first_word(std::string_view text) {
  text = base::trim_start(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const Scalar s = next_scalar(text, end);
    if (s.valid && base::is_unicode_space(s.code_point)) break;
    end += s.length;
  }
  return text.substr(0, end);
}

// Calls `f` with the first participating group among 1..`groups` of every match, in text order.
template <class F>
void for_each_match(const re2::RE2& re, std::string_view text, int groups, F f) {
  if (!re.ok()) return;
  groups = std::min(groups, re.NumberOfCapturingGroups());
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups) + 1);
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, sub.data(), groups + 1)) {
    for (int g = 1; g <= groups; ++g) {
      // A group that took no part in the match has no data; an empty one that did has.
      if (sub[g].data() != nullptr) {
        f(std::string_view(sub[g].data(), sub[g].size()));
        break;
      }
    }
    const std::size_t end = static_cast<std::size_t>(sub[0].data() - text.data()) + sub[0].size();
    if (!sub[0].empty()) {
      pos = end;
    } else if (end < text.size()) {
      pos = end + next_scalar(text, end).length;  // step over an empty match
    } else {
      break;
    }
  }
}

}  // namespace

std::string replace_amp(std::string_view text) {
  static constexpr std::string_view kAmp = "&amp;";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, kAmp.size()) == kAmp) {
      out += '&';
      i += kAmp.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string sanitize_filename(std::string_view name) {
  std::string cleaned;
  cleaned.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const Scalar s = next_scalar(name, at);
    if (!s.valid) {
      append_utf8(cleaned, kReplacement);
    } else if (is_replaced(s.code_point)) {
      cleaned += '_';
    } else if (!is_bidi_control(s.code_point)) {
      cleaned.append(name.substr(at, s.length));
    }
    at += s.length;
  }

  std::string_view rest = base::trim(cleaned);
  while (!rest.empty() && (rest.back() == '.' || rest.back() == ' ')) rest.remove_suffix(1);
  if (rest.empty()) return "download";

  std::string out;
  if (is_device_name(rest)) out = "_";
  out += rest;
  return cut_keeping_extension(out, kMaxNameBytes);
}

std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name) {
  fs::path candidate = dir / name;
  if (is_free(candidate)) return candidate;
  for (std::uint64_t n = 1;; ++n) {
    candidate = dir / numbered_name(name, n);
    if (is_free(candidate)) return candidate;
  }
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view{};
  return numbered_parts(stem, ext, n);
}

std::filesystem::path work_file_path(const std::filesystem::path& final_path, std::string_view suffix) {
  const std::string name = final_path.filename().string();
  const std::size_t room = std::max(kWorkSuffixBudget, suffix.size());
  std::string work_name;
  // A suffix so long that no shortened name fits is the caller's mistake: append it as it is.
  if (name.size() + room <= kMaxNameBytes || room + 32 > kMaxNameBytes) {
    work_name = name;
  } else {
    // The hash keeps apart long names that agree up to the cut ("...part01.rar", "...part02.rar").
    const std::string tag = hash_tag(name);
    const std::size_t ext = kept_extension_start(name);
    const std::string_view extension = std::string_view(name).substr(ext);
    const std::size_t stem_limit = kMaxNameBytes - room - tag.size() - extension.size();
    work_name = cut_to(std::string_view(name).substr(0, ext), stem_limit);
    work_name += tag;
    work_name += extension;
  }
  work_name += suffix;
  return final_path.parent_path() / work_name;
}

std::filesystem::path part_path(const std::filesystem::path& final_path) {
  return work_file_path(final_path, kPartSuffix);
}

std::filesystem::path state_path(const std::filesystem::path& final_path) {
  return work_file_path(final_path, kStateSuffix);
}

std::optional<std::string> filename_from_content_disposition(std::string_view value) {
  std::optional<std::string> candidate;
  for (std::string_view piece : split_parameters(value)) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = base::ascii_lower(base::trim(piece.substr(0, eq)));
    const std::string_view text = base::trim(piece.substr(eq + 1));
    if (key == "filename*") {
      if (auto name = extended_filename(text); name && !name->empty()) return name;
    } else if (key == "filename") {
      candidate = plain_filename(text);
    }
  }
  if (candidate && candidate->empty()) return std::nullopt;
  return candidate;
}

std::optional<std::string> filename_from_url(std::string_view address) {
  const auto url = base::Url::parse(address);
  if (!url || url->has_opaque_path()) return std::nullopt;
  std::string_view path = url->pathname();
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!segment.empty()) return utf8_lossy(percent_decode(segment));
    path = path.substr(0, slash == std::string_view::npos ? 0 : slash);
  }
  return std::nullopt;
}

std::optional<std::string> mime_from_content_type(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b > 0x7E) return std::nullopt;
  }
  return base::ascii_lower(base::trim(value.substr(0, value.find(';'))));
}

bool is_content_type_header(std::string_view name) { return base::ascii_iequals(name, "content-type"); }

bool is_html_mime(std::string_view mime) {
  return base::ascii_iequals(mime, "text/html") || base::ascii_iequals(mime, "application/xhtml+xml");
}

std::vector<std::string> collect_regex_matches(std::string_view page, const base::Url& base,
                                               const re2::RE2& attribute_pattern,
                                               const re2::RE2& list_pattern) {
  std::vector<std::string> found;
  auto take = [&](std::string_view candidate) {
    if (candidate.empty() || candidate.front() == '#') return;
    auto url = base::Url::parse(candidate, &base);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return;
    url->set_hash("");
    found.push_back(url->href());
  };
  // Values are trimmed as the grabber's link scan does, so " #top" is a fragment, not a page.
  for_each_match(attribute_pattern, page, 3, [&](std::string_view value) {
    take(replace_amp(base::trim(value)));
  });
  for_each_match(list_pattern, page, 2, [&](std::string_view value) {
    const std::string list = replace_amp(base::trim(value));
    std::string_view rest = list;
    for (;;) {
      const std::size_t comma = rest.find(',');
      take(first_word(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  });
  return found;
}

}  // namespace orvane::core
