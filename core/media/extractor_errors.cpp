#include "core/media/extractor_errors.hpp"

#include <array>
#include <initializer_list>

#include "base/unicode.hpp"

namespace orvane::core {
namespace {

using proto::MediaFailure;

struct ErrorGroup {
  std::initializer_list<std::string_view> keywords;
  MediaFailure failure;
};

// In this order: "sign in to confirm you're not a bot" is a bot check, not a login request.
const std::array<ErrorGroup, 7> kGroups{{
    {{"drm"}, MediaFailure::DrmProtected},
    {{"unsupported url"}, MediaFailure::UnsupportedSite},
    {{"private video", "video is private"}, MediaFailure::PrivateVideo},
    {{"your country", "geo restrict", "geo-restrict"}, MediaFailure::GeoBlocked},
    {{"not a bot"}, MediaFailure::BotCheck},
    {{"sign in", "login", "log in", "--cookies"}, MediaFailure::LoginRequired},
    {{"video unavailable", "video is unavailable", "video is not available"}, MediaFailure::VideoUnavailable},
}};

std::string_view first_error_line(std::string_view err) {
  while (!err.empty()) {
    const auto lf = err.find('\n');
    auto line = err.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("ERROR:")) return line;
    if (lf == std::string_view::npos) break;
    err.remove_prefix(lf + 1);
  }
  return {};
}

bool is_scheme_start(char c) { return c >= 'a' && c <= 'z'; }
bool is_scheme_char(char c) {
  return is_scheme_start(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}

// The end of the run of non-white-space characters from `at` (whole UTF-8 scalars).
std::size_t non_space_end(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const auto scalar = base::decode_utf8(text, at);
    if (base::is_unicode_space(scalar.code_point)) break;
    at += scalar.length;
  }
  return at;
}

// Every match of "[a-z][a-z0-9+.-]*://\S+" replaced by "<url>". A scheme run that does not reach
// a match cannot hold one either, so the scan goes past it whole and stays linear.
std::string replace_urls(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_scheme_start(line[i])) {
      out.push_back(line[i++]);
      continue;
    }
    std::size_t j = i + 1;
    while (j < line.size() && is_scheme_char(line[j])) ++j;
    const auto rest = line.substr(j);
    const std::size_t end = rest.starts_with("://") ? non_space_end(line, j + 3) : j + 3;
    if (rest.starts_with("://") && end > j + 3) {
      out += "<url>";
      i = end;
    } else {
      out.append(line.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += base::decode_utf8(text, at).length;
  return std::string(text.substr(0, at));
}

}  // namespace

proto::MediaFailure extractor_failure(std::string_view err) {
  const auto text = base::ascii_lower(err);
  for (const auto& group : kGroups) {
    for (const auto keyword : group.keywords) {
      if (text.find(keyword) != std::string::npos) return group.failure;
    }
  }
  return MediaFailure::ExtractFailed;
}

std::string classify_extractor_error(std::string_view err) {
  return std::string(proto::failure_code(extractor_failure(err)));
}

std::string summarize_extractor_error(std::string_view err) {
  return first_chars(replace_urls(first_error_line(err)), kErrorSummaryChars);
}

}  // namespace orvane::core
