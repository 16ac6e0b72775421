#pragma once
// The facts the probe after an add hands to the start it triggers at once, so that the transfer
// does not probe the same address again a moment later. Held only across that one start. Also the
// slots the probes run in: a batch of a thousand adds must not open a thousand requests at once,
// all of them queueing on the database lock the adds need.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "async/semaphore.hpp"
#include "core/transfer/job.hpp"

namespace orvane::core {

inline constexpr std::size_t kProbesAtOnce = 16;
// Probes under way at once (a retry's wait included); the rest wait as a small record each, so
// that twenty thousand adds do not hold twenty thousand tasks in memory.
inline constexpr std::size_t kProbeTasksAtOnce = 64;

// How a new download is placed once its facts are known.
enum class AddPlacement : std::uint8_t { StartNow, Enqueue, Confirm };

// A probe after an add that waits for its turn.
struct WaitingProbe {
  std::string id;
  AddPlacement placement = AddPlacement::StartNow;
  bool filename_given = false;
  bool category_given = false;
  bool dir_given = false;
  std::uint32_t attempt = 0;  // the tries that failed before, each followed by a wait
};

class FreshProbes {
 public:
  // A permit per running probe request.
  AsyncSemaphore& slots() { return slots_; }

  // Queues a probe; true when the caller is to start another worker for the queue.
  bool push(WaitingProbe probe);
  // The next waiting probe for a worker; none tells the worker to end, and counts it gone.
  std::optional<WaitingProbe> next();
  // No probe waits and no worker runs: the burst of an add is over.
  bool drained();
  void put(const std::string& id, MirrorProbe found);
  // The facts left for `id`, once; none when the start did not take them.
  std::optional<MirrorProbe> take(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, MirrorProbe> by_id_;
  AsyncSemaphore slots_{kProbesAtOnce};
  std::deque<WaitingProbe> waiting_;  // under `mutex_`
  std::size_t workers_ = 0;
};

}  // namespace orvane::core
