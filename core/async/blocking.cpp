#include "core/async/blocking.hpp"

#include <algorithm>

namespace orvane::core {

// A pool of no threads would never run a job.
BlockingPool::BlockingPool(std::size_t threads) : pool_(std::max<std::size_t>(threads, 1)) {}

BlockingPool::~BlockingPool() {
  pool_.stop();
  pool_.join();
}

}  // namespace orvane::core
