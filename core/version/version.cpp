/*
 * Asks the running kernel for its architecture, caching nothing.
 */
#include "core/version/version.hpp"

#include <sys/utsname.h>

namespace orvane::core {

std::string machine_arch() {
  utsname u{};
  // On failure callers still get printable text.
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

}  // namespace orvane::core
