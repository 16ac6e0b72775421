// Clients connecting and leaving as fast as they can against a real engine for a while, then one
// request that must still be answered. Prints one JSON line with the engine's resident memory idle
// (before the churn), at its peak, right after and a second after the churn, and the most
// descriptors it held open at once; exits 1 when the engine died or a client met an error.
//   connect_churn [seconds=60] [threads=8] [engine=<build>/bin/orvaned]
// For figures use a release build: ORVANE_BUILD_DIR=build-release ORVANE_SANITIZE=OFF
// ORVANE_BUILD_TYPE=Release scripts/build connect_churn orvaned, then build-release/bench/connect_churn 30.
// On 8 cores shared with other builds (load about 40), 30 s and 8 threads: 160,426 connections,
// idle 21.9 MiB, peak 30.2 MiB, 23.9 MiB after and a second after, at most 225 descriptors open.
// Before the client bound the same churn (400,000 connections on a quiet machine) held 14,700
// connections at once and left about 600 MiB resident, from about 20 MiB idle.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "base/json/json.hpp"
#include "tests/support/churn.hpp"
#include "tests/support/engine_process.hpp"

namespace {

using namespace orvane;

long argument(int argc, char** argv, int i, long fallback) {
  return argc > i ? std::strtol(argv[i], nullptr, 10) : fallback;
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// One request answered on a fresh connection.
bool answers(const std::filesystem::path& socket) {
  auto c = test::FrameClient::connect(socket);
  return c && c->send_frame(R"({"id":1,"jsonrpc":"2.0","method":"system.info"})") &&
         c->read_frame().kind == test::FrameClient::Read::Kind::frame;
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argument(argc, argv, 1, 60);
  const long threads = argument(argc, argv, 2, 8);
  const std::filesystem::path engine = argc > 3 ? argv[3] : std::filesystem::path(ORVANE_BIN_DIR) / "orvaned";

  test::Sandbox sandbox;
  auto process = test::start_program(engine, sandbox);
  if (!process->wait_for_line(test::kReadyLine)) {
    std::cerr << "the engine did not start:\n" << process->output();
    return 1;
  }
  const pid_t pid = process->pid();
  answers(sandbox.socket());
  const auto idle_kib = status_kib(pid, "VmRSS");
  // The descriptors the engine holds, sampled while the churn runs.
  std::atomic<bool> churning{true};
  std::size_t most_open = 0;
  std::thread sampler([&] {
    while (churning.load()) {
      most_open = std::max(most_open, open_descriptors(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto tally = test::churn(sandbox.socket(), static_cast<int>(threads), UINT64_MAX,
                                 test::Clock::now() + std::chrono::seconds(seconds));
  churning = false;
  sampler.join();
  const bool answered = answers(sandbox.socket());
  const auto after_kib = status_kib(pid, "VmRSS");
  // The heap's free pages go back on the engine's blocking pool once the burst is over.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto settled_kib = status_kib(pid, "VmRSS");
  const auto peak_kib = status_kib(pid, "VmHWM");
  const bool alive = !process->wait_exit(std::chrono::milliseconds(0));

  json::Value out = json::Value::object();
  out["seconds"] = seconds;
  out["threads"] = threads;
  out["connections"] = tally.connections;
  out["replies"] = tally.replies;
  out["failures"] = tally.failures;
  out["first_failure"] = tally.first_failure;
  out["idle_rss_mib"] = static_cast<double>(idle_kib) / 1024;
  out["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024;
  out["after_rss_mib"] = static_cast<double>(after_kib) / 1024;
  out["settled_rss_mib"] = static_cast<double>(settled_kib) / 1024;
  out["most_descriptors_open"] = most_open;
  out["engine_alive"] = alive;
  out["answered_after"] = answered;
  std::cout << json::dump(out) << "\n";
  const bool ok = alive && answered && tally.failures == 0;
  if (!ok) std::cerr << process->output();
  return ok ? 0 : 1;
}
