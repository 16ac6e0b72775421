// Request round trips over the engine's local socket: "system.info" from 1 and from 16 clients at
// once, against the real engine process.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "tests/support/engine_process.hpp"

namespace {

using namespace orvane;

// Measures how long a request takes to reach a separate engine process and come back. The engine
// starts on the first call of engine() and then serves every run, with one client or sixteen. Each
// benchmark thread opens its own connection before its timed loop, then writes one request and
// waits for the reply before the next, so a connection has at most one request outstanding.
struct Engine {
  test::Sandbox sandbox;
  std::unique_ptr<test::ChildProcess> process;

  Engine() {
    // ORVANE_BENCH_ORVANED: another build's engine (an earlier one, for a before/after figure).
    const char* other = std::getenv("ORVANE_BENCH_ORVANED");
    // A variable that is set but empty counts as unset.
    const auto program = other != nullptr && *other != '\0' ? std::filesystem::path(other)
                                                             : std::filesystem::path(ORVANE_BIN_DIR) / "orvaned";
    process = test::start_program(program, sandbox);
    if (!process->wait_for_line(test::kReadyLine)) throw std::runtime_error("engine did not start");
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

void BM_SystemInfoRoundTrip(benchmark::State& state) {
  static std::mutex start_mutex;
  std::optional<test::FrameClient> client;
  {
    // Lets one thread at a time start the engine and connect; the lock is released before the
    // timed loop, so it does not slow the round trips.
    std::lock_guard lock(start_mutex);
    auto c = test::FrameClient::connect(engine().sandbox.socket());
    if (!c) {
      state.SkipWithError("cannot connect");
      return;
    }
    client.emplace(std::move(*c));
  }
  const std::string request = test::frame(R"({"id":1,"jsonrpc":"2.0","method":"system.info"})");
  for (auto _ : state) {
    if (!client->write_all(request)) {
      state.SkipWithError("write failed");
      return;
    }
    auto reply = client->read_frame();
    if (reply.kind != test::FrameClient::Read::Kind::frame) {
      state.SkipWithError("no reply");
      return;
    }
    benchmark::DoNotOptimize(reply.body);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is what counts here: the client mostly waits for another process, which its own CPU
// time would not show.
BENCHMARK(BM_SystemInfoRoundTrip)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
