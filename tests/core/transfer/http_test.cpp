/*
 * Downloads 256 MiB from a local HTTP server with eight connections allowed, cancels once a third
 * has arrived, then runs the transfer again in the same directory. What the first run achieved
 * reaches the second through the files left there. The saved bytes are summed in between, so the
 * end of the test can limit what the second run may fetch again.
 */
#include <gtest/gtest.h>

#include "async/blocking.hpp"
#include "core/net_config/build.hpp"
#include "core/transfer/segmented.hpp"
#include "core/transfer/state.hpp"
#include "tests/core/transfer/http_range_opener.hpp"
#include "tests/core/transfer/memory_opener.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core::transfer {
namespace {

namespace fs = std::filesystem;
using test::kMiB;

// The plain range opener counts the bytes it hands out, which shows what a resume fetched again.
TEST(SegmentedHttpTransfer, LargeFileOverEightConnectionsStopsAndResumes) {
  constexpr std::uint64_t kSize = 256 * kMiB;
  test::HttpServer server;
  test::TempDir dir;
  boost::asio::io_context io;
  // Declared after the io_context, so it is destroyed before it.
  BlockingPool pool(2);
  const auto url = server.url("/bytes?n=" + std::to_string(kSize));
  auto client = net::static_http_client();
  auto probe = test::run_coro(io, test::head_probe(client, url));
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->size, kSize);
  ASSERT_TRUE(probe->resumable);
  DownloadJob job;
  job.dir = dir.path();
  job.connections = 8;

  CancellationToken cancel;
  auto first = std::make_shared<test::HttpRangeOpener>(client, url);
  first->on_received([&](std::uint64_t total) {
    // The limit is 268435456 / 3 = 89478485 bytes over all connections. Chunks already under way
    // can reach the hook after that, so `cancel` may be called more than once.
    if (total >= kSize / 3) cancel.cancel();
  });
  auto stopped = test::run_coro(io,
                                run_segmented_transfer("big.bin", *probe, first, job, cancel,
                                                       std::make_shared<TaskProgress>(),
                                                       {std::make_shared<SteadyTimers>(), &pool}),
                                4);
  // The result is tested before it is dereferenced, since an error holds no outcome to look at.
  ASSERT_TRUE(stopped && std::holds_alternative<Stopped>(*stopped));
  const auto state = read_resume_state(dir.path() / "big.bin.orvanestate");
  ASSERT_TRUE(state);
  std::uint64_t saved = 0;
  for (const auto& s : state->segments) saved += s.done;
  // With nothing saved, the limit at the end would be 264 MiB and a full second download would
  // pass. With 80 MiB saved it is 256 - 80 + 8 = 184 MiB.
  EXPECT_GT(saved, 0u);

  auto second = std::make_shared<test::HttpRangeOpener>(client, url);
  auto progress = std::make_shared<TaskProgress>();
  auto done = test::run_coro(io,
                             run_segmented_transfer("big.bin", *probe, second, job, CancellationToken(), progress,
                                                    {std::make_shared<SteadyTimers>(), &pool}),
                             4);
  ASSERT_TRUE(done && std::holds_alternative<Completed>(*done)) << (done ? "" : done.error().debug());
  const fs::path file = std::get<Completed>(*done).path;
  EXPECT_EQ(file, dir.path() / "big.bin");
  EXPECT_EQ(test::sha256_hex(test::read_file(file)), test::sha256_hex(test::fixture_bytes(0, kSize)));
  // The progress includes the bytes kept from the first run, so it reaches the full size although
  // fewer bytes were received.
  EXPECT_EQ(progress->downloaded.load(), kSize);
  // Only the missing part travelled again (with the overlaps and the dropped tails of splits).
  EXPECT_LT(second->received(), kSize - saved + 8 * kMiB);
}

}  // namespace
}  // namespace orvane::core::transfer
