#include "async/blocking.hpp"

#include <algorithm>

#include "async/spawn.hpp"

namespace orvane::core {

// A pool of no threads would never run a job.
BlockingPool::BlockingPool(std::size_t threads) : pool_(std::max<std::size_t>(threads, 1)) {}

BlockingPool::~BlockingPool() {
  pool_.stop();
  pool_.join();
}

proto::EngineError blocking_job_error(const std::exception_ptr& error) {
  return proto::EngineError::invalid("a background job failed: " + exception_text(error));
}

}  // namespace orvane::core
