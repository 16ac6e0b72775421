#pragma once
// The update feed: its address, what the server answers, and the release it offers this copy.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/updater/semver.hpp"

namespace orvane::desktop::updater {

// Where the running copy fits in a feed's `platforms`: "linux" here, "x86_64", and the installer
// kind of the package ("tar", "deb"; "nsis" and "msi" for Windows copies), none for a plain build.
struct Platform {
  std::string target = "linux";
  std::string arch = "x86_64";
  std::optional<std::string> kind;
};

// The channels a feed exists for.
bool known_channel(std::string_view channel);

// `{{current_version}}`, `{{target}}`, `{{arch}}` and `{{bundle_type}}` in an address, their
// URL-encoded forms first; the version has control characters and "+" percent-encoded.
std::string rewrite_placeholders(std::string_view address, std::string_view current_version, const Platform& platform);

// RFC 3339 date-time ("2026-01-02T03:04:05.5Z", "…+01:00"), with real calendar days.
bool valid_rfc3339(std::string_view text);

// What a check finds: the offered release for this platform.
struct Release {
  Version version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// The platform keys tried in order: the kind's own, then the general one.
std::vector<std::string> platform_keys(const Platform& platform);

// Reads a feed body (2xx other than 204). Gives the release when its version is above `current`,
// none when not; the reader's message otherwise.
std::expected<std::optional<Release>, std::string> read_feed(std::string_view body, const Version& current,
                                                             const Platform& platform);

}  // namespace orvane::desktop::updater
