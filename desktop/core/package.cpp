#include "desktop/core/package.hpp"

#include <array>

#include <fmt/format.h>

#include "desktop/config/config.hpp"

namespace orvane::desktop {

struct PackageRecord {
  char bytes[kPackageRecordSize];
};

namespace {

consteval PackageRecord unpacked_record() {
  PackageRecord r{};
  for (std::size_t i = 0; i < kPackageRecordSize; ++i) {
    r.bytes[i] = i < kPackageRecordPrefix.size() ? kPackageRecordPrefix[i] : ' ';
  }
  return r;
}

}  // namespace

// Kept by the linker (used) and read through volatile, so that the bytes the packaging step writes
// are the ones read, never a constant the compiler folded in. External, so its name is unique.
extern "C" {
[[gnu::used, gnu::section(".orvane_package")]] const volatile PackageRecord orvane_package_record = unpacked_record();
}

std::optional<std::string> package_kind_of(std::span<const char> record) {
  const std::string_view text(record.data(), record.size());
  if (!text.starts_with(kPackageRecordPrefix)) return std::nullopt;
  std::string_view kind = text.substr(kPackageRecordPrefix.size());
  kind = kind.substr(0, kind.find('\0'));
  kind = kind.substr(0, kind.find_last_not_of(' ') + 1);
  if (kind.empty()) return std::nullopt;
  for (char c : kind) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return std::string(kind);
}

std::optional<std::string> package_kind() {
  std::array<char, kPackageRecordSize> copy{};
  for (std::size_t i = 0; i < copy.size(); ++i) copy[i] = orvane_package_record.bytes[i];
  return package_kind_of(copy);
}

std::string version_text(std::string_view version, const std::optional<std::string>& kind) {
  std::string text = fmt::format("{} {}\n", config::kProgramName, version);
  if (kind) text += fmt::format("package: {}\n", *kind);
  return text;
}

}  // namespace orvane::desktop
