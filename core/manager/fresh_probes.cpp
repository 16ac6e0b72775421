#include "core/manager/fresh_probes.hpp"

#include <utility>

namespace orvane::core {

void FreshProbes::put(const std::string& id, MirrorProbe found) {
  std::lock_guard lock(mutex_);
  by_id_.insert_or_assign(id, std::move(found));
}

std::optional<MirrorProbe> FreshProbes::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  auto found = std::move(it->second);
  by_id_.erase(it);
  return found;
}

}  // namespace orvane::core
