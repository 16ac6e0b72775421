#pragma once
// One call of the segmented engine over a `MemoryOpener`, in virtual time: the io_context runs on
// the test's thread and the clock moves only when every coroutine waits.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "async/blocking.hpp"
#include "async/timers.hpp"
#include "core/transfer/segmented.hpp"
#include "tests/core/transfer/memory_opener.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {

inline const std::string kName = "file.bin";

inline core::ProbeResult test_probe(std::uint64_t size) {
  core::ProbeResult probe;
  probe.final_url = "http://files.test/file.bin";
  probe.size = size;
  probe.resumable = true;
  probe.etag = "\"v1\"";
  probe.last_modified = "Tue, 15 Dec 2026 10:00:00 GMT";
  return probe;
}

struct Harness {
  explicit Harness(std::string content, std::size_t chunk = 64 * 1024, std::optional<std::filesystem::path> dir = {})
      : opener(std::make_shared<MemoryOpener>(std::move(content), chunk)) {
    job.dir = dir.value_or(root.path() / "dl");
    std::filesystem::create_directories(job.dir);
    job.max_retries = 5;
    probe = test_probe(opener->content().size());
  }

  std::filesystem::path work() const { return job.temp_dir.value_or(job.dir); }
  std::filesystem::path target() const { return job.dir / kName; }
  std::filesystem::path part() const { return work() / (kName + ".orvanepart"); }
  std::filesystem::path state() const { return work() / (kName + ".orvanestate"); }

  void start() {
    result.reset();
    progress = std::make_shared<core::TaskProgress>();
    boost::asio::co_spawn(io,
                          core::transfer::run_segmented_transfer(kName, probe, opener, job, cancel, progress,
                                                                 {timers, &pool}),
                          [this](std::exception_ptr e, proto::Result<core::RunOutcome> r) {
                            if (e) std::rethrow_exception(e);
                            result = std::move(r);
                          });
  }

  // Runs whatever is ready now, and whatever the pool's jobs under way bring back.
  void settle() {
    for (;;) {
      io.restart();
      io.poll();
      if (pool.unfinished() == 0) return;
      io.restart();
      io.run_one();
    }
  }

  void advance(std::chrono::steady_clock::duration by) {
    timers->advance(by);
    settle();
  }

  // Runs to the end, moving the clock a second at a time whenever everything waits.
  proto::Result<core::RunOutcome> run() {
    start();
    return finish();
  }
  proto::Result<core::RunOutcome> finish() {
    settle();
    for (int i = 0; i < 100000 && !result; ++i) advance(std::chrono::seconds(1));
    if (!result) throw std::runtime_error("the transfer never ended");
    return *result;
  }

  std::chrono::seconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(timers->now() - epoch);
  }

  TempDir root;
  std::shared_ptr<MemoryOpener> opener;
  core::DownloadJob job;
  core::ProbeResult probe;
  core::CancellationToken cancel;
  std::shared_ptr<core::TaskProgress> progress;
  std::shared_ptr<core::ManualTimers> timers = std::make_shared<core::ManualTimers>();
  std::chrono::steady_clock::time_point epoch = timers->now();
  boost::asio::io_context io;
  core::BlockingPool pool{1};  // after the io_context: destroyed before it
  std::optional<proto::Result<core::RunOutcome>> result;
};

}  // namespace orvane::test
