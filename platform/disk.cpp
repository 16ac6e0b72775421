/*
 * Asks statvfs for free space, counting the blocks open to unprivileged users (f_bavail) in units
 * of f_frsize.
 */
#include "platform/disk.hpp"

#include <sys/statvfs.h>

namespace orvane::platform {

std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace orvane::platform
