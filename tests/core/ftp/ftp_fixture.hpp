#pragma once
// Runs the FTP entry against a server of the test: the real segmented engine, a download folder of
// its own, and the io_context on threads of the test.

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/timers.hpp"
#include "core/ftp/entry.hpp"
#include "async/blocking.hpp"
#include "core/transfer/segmented.hpp"
#include "tests/core/transfer/fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {

class FtpRun {
 public:
  explicit FtpRun(std::string url, std::shared_ptr<core::Timers> timers = std::make_shared<core::SteadyTimers>())
      : timers_(std::move(timers)) {
    job.url = std::move(url);
    job.kind = url_kind(job.url);
    job.dir = dir_.path() / "dl";
    job.connections = 1;
    job.max_retries = 0;
    job.preallocate = false;
  }

  core::DownloadJob job;
  core::ftp::FtpLimits limits;
  core::sftp::SftpLimits sftp_limits;
  core::CancellationToken cancel;
  std::shared_ptr<core::TaskProgress> progress = std::make_shared<core::TaskProgress>();

  // Starts the run on two threads of its own; `wait` gives its result.
  void start() {
    core::ftp::FtpServices services{&core::transfer::run_segmented_transfer, {timers_, &pool_}, limits, sftp_limits,
                                    data_dir()};
    boost::asio::co_spawn(io_, core::ftp::ftp_retry_loop(job, cancel, progress, services),
                          [this](std::exception_ptr e, proto::Result<core::RunOutcome> r) {
                            if (e) {
                              promise_.set_exception(e);
                            } else {
                              promise_.set_value(std::move(r));
                            }
                          });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  proto::Result<core::RunOutcome> wait() {
    auto result = future_.get();
    return result;
  }
  // True once the run has ended (its result waits for `wait`).
  bool ended() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Moves `clock` on two hours at a time until the run ends: a stalled step's limit may start a
  // moment after the server stopped answering.
  testing::AssertionResult ends_as_time_passes(core::ManualTimers& clock) {
    return eventually([&] {
      clock.advance(std::chrono::hours(2));
      return ended();
    }, "a limit ended the run");
  }
  proto::Result<core::RunOutcome> run() {
    start();
    return wait();
  }
  std::filesystem::path downloaded(const std::string& name) const { return job.dir / name; }
  // Where the run keeps its known hosts.
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }

  ~FtpRun() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  static proto::DownloadKind url_kind(const std::string& url) {
    return url.starts_with("sftp:") ? proto::DownloadKind::Sftp : proto::DownloadKind::Ftp;
  }

  TempDir dir_{"orvane-ftp-run-"};
  std::shared_ptr<core::Timers> timers_;
  boost::asio::io_context io_;
  core::BlockingPool pool_{1};  // after the io_context: destroyed before it
  std::promise<proto::Result<core::RunOutcome>> promise_;
  std::future<proto::Result<core::RunOutcome>> future_ = promise_.get_future();
  std::vector<std::thread> threads_;
};

}  // namespace orvane::test
