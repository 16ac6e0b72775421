#pragma once
// Running an outside program to its end on the asio loop: its output read as it comes (each stream
// kept up to a cap, the rest read and dropped so the program never blocks on a full pipe), its exit
// awaited on a pidfd, all raced against a time limit and a cancellation token. When the wait is
// abandoned the program's whole process group is killed before it is reaped.
//
//   auto out = co_await run_process({.program = path, .args = {"--version"}, .time_limit = 30s}, token);
//   if (!out) ...  out.error().failure tells why; a non-zero exit is not a failure here.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"

namespace orvane::core {

inline constexpr std::size_t kDefaultOutputCap = 64 * 1024 * 1024;

struct ProcessRequest {
  std::filesystem::path program;  // a name without "/" is looked up on PATH
  std::vector<std::string> args;
  std::chrono::steady_clock::duration time_limit = std::chrono::steady_clock::duration::max();
  std::size_t output_cap = kDefaultOutputCap;  // per stream, in bytes
  // When set, standard output goes here as it arrives (on the reading strand) and is not kept.
  std::function<void(std::string_view)> on_output = {};
  // The clock of the time limit; none: the steady clock.
  std::shared_ptr<Timers> timers = {};
};

struct ProcessResult {
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
  int exit_status = 0;  // 128 plus the signal when a signal ended it
  bool out_truncated = false;
  bool err_truncated = false;
  bool success() const { return exit_status == 0; }
};

enum class ProcessFailure : unsigned char {
  CannotStart,  // missing, not executable, or no resources to start it
  TimedOut,     // killed at its time limit
  Cancelled,    // killed when the token fired
  Io,           // reading its output or waiting for it failed
};

struct ProcessError {
  ProcessFailure failure;
  std::error_code error;  // the system's error where there is one
};

using ProcessOutcome = std::expected<ProcessResult, ProcessError>;

boost::asio::awaitable<ProcessOutcome> run_process(ProcessRequest request, CancellationToken token = {});

}  // namespace orvane::core
