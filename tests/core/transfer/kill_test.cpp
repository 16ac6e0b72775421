/*
 * Kills a child process in mid-transfer and checks that a transfer in this process completes the
 * file from the state left on disk. The child is given the same directory, size and seed as the
 * harness here. The order matters: the child reports its stall, a saved state is awaited, and only
 * then is the kill sent.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "core/transfer/state.hpp"
#include "tests/core/transfer/harness.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/eventually.hpp"

namespace orvane::core::transfer {
namespace {

namespace fs = std::filesystem;
using test::kMiB;

// A state that can't be read counts as 0, so polling may begin before the first save.
std::uint64_t saved_bytes(const fs::path& state) {
  const auto s = read_resume_state(state);
  std::uint64_t total = 0;
  if (s) {
    for (const auto& seg : s->segments) total += seg.done;
  }
  return total;
}

TEST(SegmentedTransfer, KilledProcessResumesFromItsState) {
  constexpr std::uint64_t kSize = 24 * kMiB + 99;
  constexpr std::uint32_t kSeed = 77;
  constexpr std::uint64_t kStall = 10 * kMiB;
  test::TempDir root;
  const fs::path dir = root.path() / "dl";
  fs::create_directories(dir);
  // The directory is passed in so that `h.state()` names the child's file and not one under the
  // harness's own root.
  test::Harness h(test::random_content(kSize, kSeed), 64 * 1024, dir);
  h.job.connections = 4;

  test::Sandbox box;
  test::ChildProcess child(fs::path(ORVANE_TEST_BIN_DIR) / "seg_child",
                           {dir.string(), std::to_string(kSize), std::to_string(kSeed), std::to_string(kStall)},
                           box.environment());
  ASSERT_TRUE(child.wait_for_line("stalled")) << child.output();
  // The saver writes every 2 s; wait until a state counts what was handed out before the stall.
  EXPECT_TRUE(test::eventually([&] { return saved_bytes(h.state()) >= kStall; }, "a saved state counts the stall"));
  ASSERT_GE(saved_bytes(h.state()), kStall);
  // SIGKILL can't be caught, so the child gets no chance to save or tidy up on its way out.
  ASSERT_TRUE(child.send_signal(SIGKILL));
  ASSERT_TRUE(child.wait_exit());
  EXPECT_EQ(child.count_lines("ended"), 0u);

  // Read before the second run works on the same file, because the limit below needs the segment
  // count. With 4 segments it is 14680163 + 4096 + 524288 = 15208547 bytes.
  const auto state = read_resume_state(h.state());
  ASSERT_TRUE(state);
  const auto outcome = h.run();
  ASSERT_TRUE(outcome && std::holds_alternative<Completed>(*outcome));
  EXPECT_EQ(test::sha256_hex(test::read_file(h.target())), test::sha256_hex(h.opener->content()));
  // The second run asked only for what the first had not saved (plus the overlaps).
  EXPECT_LE(h.opener->served(), kSize - kStall + 1024 * state->segments.size() + 64 * 1024 * 8);
  // A request without an end would be a plain open from byte 0, which means starting over.
  for (const auto& r : h.opener->requests()) EXPECT_TRUE(r.end);
}

}  // namespace
}  // namespace orvane::core::transfer
