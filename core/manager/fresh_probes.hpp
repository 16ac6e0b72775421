#pragma once
// The facts the probe after an add hands to the start it triggers at once, so that the transfer
// does not probe the same address again a moment later. Held only across that one start.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/transfer/job.hpp"

namespace orvane::core {

class FreshProbes {
 public:
  void put(const std::string& id, MirrorProbe found);
  // The facts left for `id`, once; none when the start did not take them.
  std::optional<MirrorProbe> take(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, MirrorProbe> by_id_;
};

}  // namespace orvane::core
