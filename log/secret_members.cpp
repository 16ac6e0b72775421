#include "log/secret_members.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace orvane::log::detail {
namespace {

// Longest first, so that "password" is tried before "pass".
constexpr std::array<std::string_view, 13> kNames{"client_secret", "refresh_token", "access_token", "password",
                                                  "id_token",      "cookies",       "api_key",      "apikey",
                                                  "passwd",        "cookie",        "secret",       "token",
                                                  "pass"};
constexpr std::string_view kFirstLetters = "aciprst";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_word(char c) { return (lower(c) >= 'a' && lower(c) <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

template <typename Pred>
std::size_t skip(std::string_view text, std::size_t i, Pred pred) {
  while (i < text.size() && pred(text[i])) ++i;
  return i;
}

bool name_at(std::string_view text, std::size_t pos, std::string_view name) {
  if (text.size() - pos < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower(text[pos + i]) != name[i]) return false;
  }
  return true;
}

// A name starts after a byte that cannot be part of a longer name, or after a backslash escape
// such as the "\n" inside a string ("...\npassword: x" is a name after a line break).
bool starts_name(std::string_view text, std::size_t pos) {
  return pos == 0 || !is_word(text[pos - 1]) || (pos >= 2 && text[pos - 2] == '\\');
}

struct Site {
  std::size_t name = 0;   // first byte of the secret name
  std::size_t value = 0;  // first byte after the separator and the space after it
  char separator = ':';
};

// A secret name at `pos`, with its closing quote (plain or escaped) and a ":" or "=" after it.
std::optional<Site> site_at(std::string_view text, std::size_t pos) {
  if (kFirstLetters.find(lower(text[pos])) == std::string_view::npos || !starts_name(text, pos)) return std::nullopt;
  for (const auto name : kNames) {
    if (!name_at(text, pos, name)) continue;
    std::size_t i = pos + name.size();
    if (i < text.size() && is_word(text[i])) continue;  // "password_hint", "tokens"
    const std::size_t quote = skip(text, i, [](char c) { return c == '\\'; });
    if (quote < text.size() && (text[quote] == '"' || text[quote] == '\'')) i = quote + 1;
    i = skip(text, i, is_space);
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return std::nullopt;
    // JSON may put its value on the next line; a "name=value" field never does.
    const std::size_t value = text[i] == ':' ? skip(text, i + 1, is_space) : skip(text, i + 1, is_blank);
    return Site{pos, value, text[i]};
  }
  return std::nullopt;
}

std::optional<Site> find_site(std::string_view text, std::size_t from) {
  for (std::size_t pos = from; pos < text.size(); ++pos) {
    if (auto site = site_at(text, pos)) return site;
  }
  return std::nullopt;
}

// The bytes of a value that are masked.
struct Extent {
  std::size_t begin = 0;       // after an opening quote or bracket
  std::size_t end = 0;         // at the closing one, or at the end of the text
  bool closed = true;          // the text holds the closing quote or bracket
  std::string_view closer;     // written after the mask when it does not
  bool masked_empty = true;    // "" becomes "***"; a bare value of nothing stays nothing
};

std::size_t backslashes_before(std::string_view text, std::size_t pos, std::size_t floor) {
  std::size_t n = 0;
  while (pos - n > floor && text[pos - n - 1] == '\\') ++n;
  return n;
}

// A string opened by `escapes` backslashes and a quote: a string inside a string when escapes > 0
// (\"...\"). At that level the closing quote has `escapes` backslashes before it plus whole escaped
// backslashes, so its run is `escapes` modulo 2 * (escapes + 1); an escaped quote inside has more.
Extent quoted_extent(std::string_view text, std::size_t open, std::size_t escapes) {
  const char quote = text[open + escapes];
  const std::size_t begin = open + escapes + 1;
  const std::size_t period = 2 * (escapes + 1);
  for (std::size_t i = begin; i < text.size(); ++i) {
    if (text[i] == quote && backslashes_before(text, i, begin) % period == escapes) {
      return {begin, i - escapes, true, {}, true};
    }
  }
  return {begin, text.size(), false, text.substr(open, escapes + 1), true};
}

// An object or array, up to its matching bracket; brackets inside strings do not count.
Extent bracket_extent(std::string_view text, std::size_t open) {
  const std::size_t begin = open + 1;
  std::size_t depth = 1;
  bool in_string = false;
  for (std::size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return {begin, i, true, {}, true};
    }
  }
  return {begin, text.size(), false, text[open] == '{' ? "}" : "]", true};
}

// A bare value after ":" runs to the end of its member or line; after "=" it is one word, as in a
// form body or a log field.
Extent bare_extent(std::string_view text, std::size_t begin, char separator) {
  const std::string_view ends = separator == ':' ? std::string_view("\r\n,;}]\"") : std::string_view(" \t\r\n&#;,}]\"'");
  const std::size_t end = text.find_first_of(ends, begin);
  return {begin, end == std::string_view::npos ? text.size() : end, true, {}, false};
}

Extent value_extent(std::string_view text, const Site& site) {
  const std::size_t at = skip(text, site.value, [](char c) { return c == '\\'; });
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) return quoted_extent(text, site.value, at - site.value);
  if (at == site.value && at < text.size() && (text[at] == '{' || text[at] == '[')) return bracket_extent(text, at);
  return bare_extent(text, site.value, site.separator);
}

}  // namespace

bool mask_secret_members(std::string& text) {
  const std::string_view in(text);
  auto site = find_site(in, 0);
  if (!site) return false;
  std::string out;
  std::size_t pos = 0;
  while (site) {
    Extent value = value_extent(in, *site);
    // A name inside what looks like this value (a string left open, an escaped quote before it)
    // ends the value there, and the name's own value is masked next: none slips through unmasked.
    auto next = find_site(in, value.begin);
    const bool cut = next && next->name < value.end;
    if (cut) value.end = next->name;
    if (value.masked_empty || value.end > value.begin) {
      out.append(in.substr(pos, value.begin - pos));
      out += "***";
      if (!value.closed && !cut) out += value.closer;
      pos = value.end;
    }
    site = next;
  }
  out.append(in.substr(pos));
  if (out == text) return false;
  text = std::move(out);
  return true;
}

}  // namespace orvane::log::detail
