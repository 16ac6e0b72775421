/*
 * Picks a digest or a version out of text that other programs wrote, without touching files or
 * shared state. The helpers work on views into the caller's text, and a string is copied out only
 * for a result, so the text must stay alive during the call. For a checksum file the three readers
 * run from the most explicit form to the loosest, each one tried when the one before found
 * nothing.
 */
#include "core/helpers/texts.hpp"

#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/unicode.hpp"

namespace orvane::core {
namespace {

// A SHA-256 digest is 32 bytes, hence 64 hex digits; a shorter or longer hash is turned down by
// its length alone.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (base::hex_value(c) < 0) return false;
  }
  return true;
}

// Lines end at "\n"; a "\r" before it goes with it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Needed before the step below: `npos + 1` wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (end == std::string_view::npos) break;
    // A final "\n" leaves the text empty and adds no blank line: "a\r\nb\n" gives "a" and "b".
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Where the first Unicode white-space character starts, and its length; npos when there is none.
std::pair<std::size_t, std::size_t> first_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto scalar = base::decode_utf8(text, at);
    if (scalar.valid && base::is_unicode_space(scalar.code_point)) return {at, scalar.length};
    // Moves on by whole characters, so a byte inside a multi-byte character is not taken for a
    // space.
    at += scalar.length;
  }
  return {std::string_view::npos, 0};
}

std::optional<std::string> hash_line_digest(const std::vector<std::string_view>& lines) {
  for (auto line : lines) {
    line = base::trim(line);
    if (!line.starts_with("Hash")) continue;
    const auto rest = base::trim_start(line.substr(4));
    // A line such as "Hashes follow" starts with the same letters but has no colon next, so the
    // search goes on.
    if (!rest.starts_with(':')) continue;
    const auto value = base::trim(rest.substr(1));
    if (is_hex64(value)) return std::string(value);
    return std::nullopt;  // the first "Hash:" line decides
  }
  return std::nullopt;
}

std::optional<std::string> bare_digest(std::string_view text) {
  const auto word = base::trim(text);
  if (!is_hex64(word) || first_space(word).first != std::string_view::npos) return std::nullopt;
  return std::string(word);
}

std::optional<std::string> listed_digest(const std::vector<std::string_view>& lines, std::string_view asset) {
  for (const auto line : lines) {
    const auto [space, length] = first_space(line);
    if (space == std::string_view::npos) continue;
    // The digest ends at the first space; trimming removes the second one of "<hex>  <name>", and
    // the loop below drops the "*" that marks binary mode.
    auto name = base::trim(line.substr(space + length));
    while (name.starts_with('*')) name.remove_prefix(1);
    // The line's start is not trimmed: with a leading space the part before it is empty and the
    // line is passed over.
    if (is_hex64(line.substr(0, space)) && name == asset) return std::string(line.substr(0, space));
  }
  return std::nullopt;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const auto start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

}  // namespace

std::optional<std::string> parse_checksum_file(std::string_view text, std::string_view asset) {
  const auto lines = lines_of(text);
  auto digest = hash_line_digest(lines);
  if (!digest) digest = bare_digest(text);
  if (!digest) digest = listed_digest(lines, asset);
  // Files differ in the case of their hex digits; one spelling lets digests be compared as plain
  // text.
  if (digest) *digest = base::ascii_lower(*digest);
  return digest;
}

std::optional<std::string> parse_helper_version(std::string_view helper, std::string_view out) {
  if (out.empty()) return std::nullopt;
  auto line = out.substr(0, out.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = base::trim(line);
  if (helper != kFfmpeg) return std::string(line);
  const auto parts = words(line);
  if (parts.size() < 3) return std::nullopt;
  return std::string(parts[2]);
}

}  // namespace orvane::core
