#pragma once
// Which kind of package this program was packed for. The packaging step (cmake/packaging.cmake,
// through cmake/package_kind.cmake) writes the kind into the program's ".orvane_package" section
// in the package's copy of orvane-desktop; a plain build, and `cmake --install` of one, leave the
// section as built, which names none. The updater reads it to know what it replaces.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::desktop {

// The section's bytes: this prefix, then the kind padded with spaces to the full size.
inline constexpr std::size_t kPackageRecordSize = 32;
inline constexpr std::string_view kPackageRecordPrefix = "ORVANE_PACKAGE_KIND=";

// The kind a record names: the text after the prefix without its padding (a NUL also ends it).
// None when that is empty, when the prefix is missing or the kind holds anything but lower-case
// ASCII letters and digits.
std::optional<std::string> package_kind_of(std::span<const char> record);

// This program's kind: "deb", "tar", or none for a plain build.
std::optional<std::string> package_kind();

// What `orvane-desktop --version` prints: "orvane-desktop <version>", then "package: <kind>" on a
// line of its own when the program was packed.
std::string version_text(std::string_view version, const std::optional<std::string>& kind);

}  // namespace orvane::desktop
