/*
 * Checks login patterns when they are saved and matches them against hosts on lookup.
 * normalize_login_pattern puts a pattern into the lower-case form that the other two functions
 * rely on, since they compare bytes.
 */
#include "core/logins/patterns.hpp"

#include "base/unicode.hpp"

namespace orvane::core {
namespace {

constexpr std::string_view kWildcard = "*.";
constexpr std::string_view kExampleHost = "files.example.com";

bool is_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

proto::EngineError pattern_error() {
  return proto::EngineError::invalid("the site must be a host such as " + std::string(kExampleHost) + " or *." +
                                     std::string(kExampleHost));
}

bool is_wildcard(std::string_view pattern) { return pattern.starts_with(kWildcard); }

}  // namespace

proto::Result<std::string> normalize_login_pattern(std::string_view pattern) {
  const std::string lower = base::ascii_lower(base::trim(pattern));
  std::string_view rest = lower;
  if (is_wildcard(rest)) rest.remove_prefix(kWildcard.size());
  // "*." alone leaves nothing and is refused; the length limit counts the text after the prefix.
  if (rest.empty() || rest.size() > kMaxLoginHostLength) return std::unexpected(pattern_error());
  for (const char c : rest) {
    if (!is_host_char(c)) return std::unexpected(pattern_error());
  }
  return lower;
}

bool login_pattern_matches(std::string_view pattern, std::string_view host) {
  if (!is_wildcard(pattern)) return pattern == host;
  const auto rest = pattern.substr(kWildcard.size());
  if (host == rest) return true;
  // The byte before the suffix must be a dot. For "*.host.example", "a.host.example" has one at 14
  // - 12 - 1 = 1 and fits, while "badhost.example" has "d" at 15 - 12 - 1 = 2 and does not.
  return host.size() > rest.size() && host.ends_with(rest) && host[host.size() - rest.size() - 1] == '.';
}

std::optional<LoginRow> best_login_match(std::span<const LoginRow> rows, std::string_view host) {
  const LoginRow* exact = nullptr;
  const LoginRow* wildcard = nullptr;
  for (const auto& row : rows) {
    if (!login_pattern_matches(row.pattern, host)) continue;
    (is_wildcard(row.pattern) ? wildcard : exact) = &row;
  }
  if (const LoginRow* chosen = exact ? exact : wildcard) return *chosen;
  return std::nullopt;
}

}  // namespace orvane::core
