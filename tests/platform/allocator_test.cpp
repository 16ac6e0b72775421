// Giving free memory back is safe from any thread, several at once, before anything else used the
// allocator: the blocking pool does it after every burst of probes.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/allocator.hpp"

namespace orvane::platform {
namespace {

// Each child starts from the parent's allocator state, so every round is a first use again.
TEST(ReleaseFreeMemory, ThreadsReleasingAtOnceLetTheProcessEndCleanly) {
  constexpr int kRounds = 16;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&go] {
          while (!go.load()) std::this_thread::yield();
          release_free_memory();
        });
      }
      go.store(true);
      for (auto& t : threads) t.join();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": status " << status;
  }
}

}  // namespace
}  // namespace orvane::platform
