#pragma once
// Clients that connect to the engine's socket and go again at once, in each of the ways a client
// can leave: before sending, inside a header, after a request, after its reply, after subscribing.

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/engine_process.hpp"

namespace orvane::test {

struct ChurnTally {
  std::uint64_t connections = 0;
  std::uint64_t replies = 0;   // replies the waiting clients got
  std::uint64_t failures = 0;  // connects refused for another reason than a full backlog, missing replies
  std::string first_failure;
};

// `threads` clients, each connecting `rounds` times in turn or until `until`, whichever comes first.
ChurnTally churn(const std::filesystem::path& socket, int threads, std::uint64_t rounds, Clock::time_point until);

}  // namespace orvane::test
