#pragma once
// Site patterns of logins: "host.example" fits that host alone, "*.host.example" fits it and every
// host below it. Choosing among fitting logins looks only at exact against wildcard.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/error.hpp"

namespace orvane::core {

// The longest host text a pattern may name after its "*." prefix.
inline constexpr std::size_t kMaxLoginHostLength = 253;

// The pattern trimmed and in lower case; `EngineError::Invalid` when it is not a host name (with
// an optional "*." in front).
proto::Result<std::string> normalize_login_pattern(std::string_view pattern);

// Whether a normalized pattern fits a lower-case host.
bool login_pattern_matches(std::string_view pattern, std::string_view host);

// One stored login as the lookup reads it.
struct LoginRow {
  std::string pattern;
  std::string username;
  std::string secret_ref;
  bool cleartext = false;
};

// The row to use for `host` among `rows` (in storage order): an exact pattern before a wildcard
// one, and among the same kind the row read last. None when no row fits.
std::optional<LoginRow> best_login_match(std::span<const LoginRow> rows, std::string_view host);

}  // namespace orvane::core
