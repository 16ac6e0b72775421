#pragma once
// The facts the probe after an add hands to the start it triggers at once, so that the transfer
// does not probe the same address again a moment later. Held only across that one start. Also the
// slots the probes run in: a batch of a thousand adds must not open a thousand requests at once,
// all of them queueing on the database lock the adds need.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/async/semaphore.hpp"
#include "core/transfer/job.hpp"

namespace orvane::core {

inline constexpr std::size_t kProbesAtOnce = 16;

class FreshProbes {
 public:
  // A permit per running probe request.
  AsyncSemaphore& slots() { return slots_; }
  void put(const std::string& id, MirrorProbe found);
  // The facts left for `id`, once; none when the start did not take them.
  std::optional<MirrorProbe> take(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, MirrorProbe> by_id_;
  AsyncSemaphore slots_{kProbesAtOnce};
};

}  // namespace orvane::core
