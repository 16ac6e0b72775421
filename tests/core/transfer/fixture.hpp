#pragma once
// What the transfer tests share: a client, virtual timers that record their waits, the log lines
// the code under test wrote, and a minimal stand-in for the segmented engine.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/timers.hpp"
#include "log/log.hpp"
#include "core/transfer/job.hpp"
#include "core/net/http_client.hpp"
#include "core/transfer/run.hpp"
#include "tests/core/transfer/memory_opener.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_coro.hpp"

namespace orvane::test {

inline core::net::SharedHttpClient make_client(std::chrono::milliseconds read_timeout = std::chrono::seconds(20)) {
  core::net::ClientConfig config;
  config.connect_timeout = std::chrono::seconds(5);
  config.read_timeout = read_timeout;
  return std::make_shared<const core::net::HttpClient>(config);
}

// Every log record since the last `clear`, as message and fields.
class LogCapture {
 public:
  struct Line {
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;
  };

  static LogCapture& instance() {
    static LogCapture* capture = [] {
      static LogCapture c;
      log::add_sink([](const log::Record& record) { c.add(record); });
      return &c;
    }();
    return *capture;
  }

  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::vector<Line> with_message(const std::string& message) const {
    std::lock_guard lock(mu_);
    std::vector<Line> out;
    for (const auto& line : lines_) {
      if (line.message == message) out.push_back(line);
    }
    return out;
  }

 private:
  void add(const log::Record& record) {
    Line line{std::string(record.target), std::string(record.message), {}};
    for (const auto& field : record.fields) line.fields[std::string(field.key)] = field.value;
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }

  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Virtual time that passes at once: every wait is recorded and ends immediately, unless
// `cancel_on_wait` is set, which is cancelled instead (a pause during the wait).
class RecordingTimers final : public core::Timers {
 public:
  Clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::int64_t unix_millis() const override { return 1'700'000'000'000; }
  std::shared_ptr<core::detail::OneShotEvent> wakeup_at(const boost::asio::any_io_executor& ex,
                                                        Clock::time_point deadline) override {
    std::lock_guard lock(mu_);
    waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - now_));
    if (cancel_on_wait) {
      cancel_on_wait->cancel();
      return std::make_shared<core::detail::OneShotEvent>(ex);
    }
    now_ = deadline;
    return std::make_shared<core::detail::OneShotEvent>(ex, Clock::time_point::min());
  }
  std::vector<std::chrono::seconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

  std::optional<core::CancellationToken> cancel_on_wait;

 private:
  mutable std::mutex mu_;
  Clock::time_point now_{};
  std::vector<std::chrono::seconds> waits_;
};

// What the run handed the engine.
struct EngineCall {
  std::string filename;
  core::ProbeResult probe;
  std::shared_ptr<core::transfer::RangeOpener> opener;
};

// A one-connection stand-in for the segmented engine: the whole file through `open_range` when the
// probe found it resumable, else through `open`, written to the job's folder.
struct SimpleEngine {
  std::vector<EngineCall> calls;

  core::transfer::SegmentedEngine engine() {
    return [this](std::string filename, core::ProbeResult probe, std::shared_ptr<core::transfer::RangeOpener> opener,
                  const core::DownloadJob& job, core::CancellationToken cancel,
                  std::shared_ptr<core::TaskProgress>, core::transfer::TransferServices)
               -> boost::asio::awaitable<proto::Result<core::RunOutcome>> {
      calls.push_back({filename, probe, opener});
      std::filesystem::create_directories(job.dir);
      const auto path = job.dir / filename;
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      if (probe.size == std::uint64_t{0}) co_return core::Completed{path};
      proto::Result<core::transfer::ByteStreamPtr> stream = std::unexpected(proto::EngineError::invalid("unopened"));
      if (probe.resumable && probe.size) {
        stream = co_await opener->open_range(0, *probe.size - 1, cancel);
      } else {
        stream = co_await opener->open(cancel);
      }
      if (!stream) co_return std::unexpected(stream.error());
      for (;;) {
        auto chunk = co_await (*stream)->next(cancel);
        if (!chunk) co_return std::unexpected(chunk.error());
        if (chunk->empty()) break;
        out.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
      }
      co_return core::Completed{path};
    };
  }
};

// A 401 asking for a Basic login.
inline HttpServer::Response basic_challenge() {
  HttpServer::Response r;
  r.status = 401;
  r.headers.emplace_back("WWW-Authenticate", "Basic realm=x");
  return r;
}

// A script that answers `ok` to requests with an Authorization header, else asks for a Basic login.
inline HttpServer::Script behind_basic_login(std::function<HttpServer::Response(const HttpServer::Request&)> ok) {
  return [ok = std::move(ok)](const HttpServer::Request& req) {
    return req.header("Authorization") ? ok(req) : basic_challenge();
  };
}

// The whole body of `range` (or of a plain opening) from `opener`, or the first error.
inline proto::Result<std::string> read_through(boost::asio::io_context& io, core::transfer::RangeOpener& opener,
                                               std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
  auto read = [&]() -> boost::asio::awaitable<proto::Result<std::string>> {
    const core::CancellationToken token;
    proto::Result<core::transfer::ByteStreamPtr> stream = std::unexpected(proto::EngineError::invalid("unopened"));
    if (range) {
      stream = co_await opener.open_range(range->first, range->second, token);
    } else {
      stream = co_await opener.open(token);
    }
    if (!stream) co_return std::unexpected(stream.error());
    std::string all;
    for (;;) {
      auto chunk = co_await (*stream)->next(token);
      if (!chunk) co_return std::unexpected(chunk.error());
      if (chunk->empty()) co_return all;
      all.append(*chunk);
    }
  };
  return run_coro(io, read());
}


}  // namespace orvane::test
