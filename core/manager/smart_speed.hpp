#pragma once
// The smart speed rule: once a second, the interfaces' traffic beside the engine's own. Three busy
// seconds in a row cap the engine at 30 % of its recent peak; ten quiet ones lift the cap.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/net_counters.hpp"

namespace orvane::core {

struct SmartSample {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::uint64_t own = 0;
};

class SmartSpeed {
 public:
  // One sample: `counters` read from the interfaces (none: unreadable, nothing changes) and the
  // bytes all transfers moved in the last second. True when the cap changed.
  bool sample(std::optional<platform::ByteCounters> counters, std::uint64_t own);
  // Empties everything; true when a cap was set.
  bool reset();
  // The current cap in bytes per second; 0 = none.
  std::uint64_t limit() const;

 private:
  mutable std::mutex mutex_;
  std::optional<platform::ByteCounters> last_;
  std::deque<SmartSample> samples_;  // the last 5
  std::deque<std::uint64_t> history_;  // own bytes per second while uncapped, the last 10
  std::uint64_t cap_ = 0;
  std::uint32_t busy_ = 0;
  std::uint32_t quiet_ = 0;
};

}  // namespace orvane::core
