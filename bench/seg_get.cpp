// Downloads one address the way the engine does (probe, range requests, segmented engine) into a
// folder and prints one JSON line: {"wall_s":W}. bench/segmented_throughput.py runs it beside
// aria2c and curl.
//   seg_get URL DIR CONNECTIONS

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "async/asio.hpp"  // first: asio needs <utility> before it

#include <boost/asio/io_context.hpp>

#include "async/blocking.hpp"
#include "core/net_config/build.hpp"
#include "core/transfer/segmented.hpp"
#include "core/transfer/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvane;
using proto::EngineError;
using proto::Result;

asio::awaitable<Result<core::RunOutcome>> download(std::string url, core::DownloadJob job, core::BlockingPool& pool) {
  job.url = std::move(url);
  job.filename = "body.bin";
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  core::transfer::RunServices services{std::make_shared<core::SteadyTimers>(), &pool,
                                       &core::transfer::run_segmented_transfer};
  auto progress = std::make_shared<core::TaskProgress>();
  const core::CancellationToken cancel;
  co_return co_await core::transfer::run_http_download(core::net::static_http_client(), std::move(job), cancel,
                                                       progress, std::move(services));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: seg_get URL DIR CONNECTIONS\n");
    return 2;
  }
  core::DownloadJob job;
  job.dir = argv[2];
  const std::string_view count = argv[3];
  if (std::from_chars(count.data(), count.data() + count.size(), job.connections).ec != std::errc{}) return 2;
  job.overwrite = true;
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  asio::io_context io(static_cast<int>(threads));
  core::BlockingPool pool(1);
  Result<core::RunOutcome> outcome = std::unexpected(EngineError::invalid("not run"));
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(io, download(argv[1], job, pool), [&](std::exception_ptr, Result<core::RunOutcome> r) {
    outcome = std::move(r);
    io.stop();
  });
  std::vector<std::thread> more;
  for (unsigned i = 1; i < threads; ++i) more.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : more) t.join();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  if (!outcome) {
    std::fprintf(stderr, "seg_get: %s\n", outcome.error().display().c_str());
    return 1;
  }
  std::printf("{\"wall_s\":%.3f}\n", wall.count());
  return 0;
}
