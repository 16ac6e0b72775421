// Clients connecting and leaving as fast as they can against a real engine for a while, then one
// request that must still be answered. Prints one JSON line; exits 1 when the engine died or a
// client met an error.
//   connect_churn [seconds=60] [threads=8] [engine=<build>/bin/orvaned]

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/json/json.hpp"
#include "tests/support/churn.hpp"
#include "tests/support/engine_process.hpp"

namespace {

using namespace orvane;

long argument(int argc, char** argv, int i, long fallback) {
  return argc > i ? std::strtol(argv[i], nullptr, 10) : fallback;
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
  const auto tally = test::churn(sandbox.socket(), static_cast<int>(threads), UINT64_MAX,
                                 test::Clock::now() + std::chrono::seconds(seconds));
  bool answered = false;
  if (auto c = test::FrameClient::connect(sandbox.socket())) {
    answered = c->send_frame(R"({"id":1,"jsonrpc":"2.0","method":"system.info"})") &&
               c->read_frame().kind == test::FrameClient::Read::Kind::frame;
  }
  const bool alive = !process->wait_exit(std::chrono::milliseconds(0));

  json::Value out = json::Value::object();
  out["seconds"] = seconds;
  out["threads"] = threads;
  out["connections"] = tally.connections;
  out["replies"] = tally.replies;
  out["failures"] = tally.failures;
  out["first_failure"] = tally.first_failure;
  out["engine_alive"] = alive;
  out["answered_after"] = answered;
  std::cout << json::dump(out) << "\n";
  const bool ok = alive && answered && tally.failures == 0;
  if (!ok) std::cerr << process->output();
  return ok ? 0 : 1;
}
