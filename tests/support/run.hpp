#pragma once
// Running a fixture's program (ffmpeg, a shell line) to its end.

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace orvane::test {

// Anything but exit 0 throws.
inline void run(const std::vector<std::string>& argv) {
  const auto status = platform::run_and_wait(argv);
  if (!status || *status != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv.back());
}

}  // namespace orvane::test
