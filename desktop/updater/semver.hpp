#pragma once
// Release versions as the update feed writes them: MAJOR.MINOR.PATCH with an optional pre-release
// part after "-" and build part after "+". The order differs from SemVer's precedence in one point:
// build metadata breaks the last tie, none lowest, so 1.0.8+2 is newer than 1.0.8.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::desktop::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers
  std::vector<std::string> build;  // dot-separated identifiers

  // Leading "v"s are dropped first; numbers have no leading zeros, identifiers are [0-9A-Za-z-]
  // and not empty (nor numeric with a leading zero in the pre-release part).
  static std::optional<Version> parse(std::string_view text);
  std::string text() const;  // canonical form, without a "v"

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace orvane::desktop::updater
