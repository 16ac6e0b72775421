#pragma once
// The limits all transfers share: the global rate, one rate per queue, and the connection permits
// of all downloads together.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "async/semaphore.hpp"
#include "async/timers.hpp"
#include "core/limiter/limiter.hpp"

namespace orvane::core {

class Limiters {
 public:
  // Every limiter starts unlimited.
  explicit Limiters(std::shared_ptr<Timers> timers);

  const std::shared_ptr<Limiter>& global() const { return global_; }
  // The queue's limiter, made on first use.
  std::shared_ptr<Limiter> queue(std::int64_t queue_id);
  // The semaphore of `permits` connections: the same one while the count stays, a new one once it
  // changed (running transfers keep the one they got).
  std::shared_ptr<AsyncSemaphore> connections(std::uint64_t permits);

 private:
  std::shared_ptr<Timers> timers_;
  std::shared_ptr<Limiter> global_;
  std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<Limiter>> queues_;
  std::pair<std::uint64_t, std::shared_ptr<AsyncSemaphore>> connections_;
};

}  // namespace orvane::core
