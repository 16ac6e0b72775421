/*
 * Keeps the last known version of each helper in one process-wide map behind a mutex, so a value
 * stored on one thread can be read on another.
 */
#include "core/helpers/versions.hpp"

#include <map>
#include <mutex>

namespace orvane::core {
namespace {

struct Cache {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> versions;
};

Cache& cache() {
  // Built on first use; C++ lets one thread build it while others wait.
  static Cache c;
  return c;
}

}  // namespace

std::optional<std::string> cached_helper_version(std::string_view helper) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto it = c.versions.find(helper);
  if (it == c.versions.end()) return std::nullopt;
  return it->second;
}

void remember_helper_version(std::string_view helper, std::string version) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.versions.insert_or_assign(std::string(helper), std::move(version));
}

}  // namespace orvane::core
