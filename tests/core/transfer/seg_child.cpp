// Runs one segmented transfer from a `MemoryOpener` into real files until it is killed: the opener
// stalls after a given number of bytes and says so on standard output.
//   seg_child <dir> <size> <seed> <stall-after-bytes>

#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>

#include "async/blocking.hpp"
#include "tests/core/transfer/harness.hpp"

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc != 5) return 2;
  const std::filesystem::path dir = argv[1];
  const std::uint64_t size = std::stoull(argv[2]);
  const auto seed = static_cast<std::uint32_t>(std::stoul(argv[3]));
  const std::uint64_t stall = std::stoull(argv[4]);

  auto opener = std::make_shared<test::MemoryOpener>(test::random_content(size, seed));
  opener->stall_after(stall, [] {
    std::puts("stalled");
    std::fflush(stdout);
  });
  core::DownloadJob job;
  job.dir = dir;
  job.connections = 4;
  core::CancellationToken cancel;
  boost::asio::io_context io;
  core::BlockingPool pool(1);
  boost::asio::co_spawn(io,
                        core::transfer::run_segmented_transfer(test::kName, test::test_probe(size), opener, job, cancel,
                                                               std::make_shared<core::TaskProgress>(),
                                                               {std::make_shared<core::SteadyTimers>(), &pool}),
                        [](std::exception_ptr, proto::Result<core::RunOutcome>) { std::puts("ended"); });
  io.run();
  return 0;
}
