// One plugin call that resolves one address: a fresh sandbox, the input written through "alloc",
// "resolve" run and its answer copied out. Calls per second with the fuel metering and without it
// (the same module compiled unmetered), so the cost of the metering shows.

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "core/plugins/wasm/sandbox.hpp"

namespace {

using namespace orvane::plugins::wasm;

class NoHost final : public SandboxHost {
 public:
  std::int32_t http_get(std::string) override { return -1; }
  std::string take_body() override { return {}; }
  void log(std::string) override {}
};

std::string module_bytes() {
  std::ifstream in(ORVANE_BENCH_PLUGIN, std::ios::binary);
  if (!in) throw std::runtime_error("no module " ORVANE_BENCH_PLUGIN);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void resolve_one(benchmark::State& state) {
  const bool metered = state.range(0) != 0;
  const auto bytes = module_bytes();
  const auto compiled = compile_module(bytes.data(), bytes.size(), metered);
  if (!compiled.module) throw std::runtime_error(compiled.error);
  NoHost host;
  const std::string address = "https://www.example.com/watch/a-page-with-a-longer-address?id=1234567890";
  for (auto _ : state) {
    auto outcome = call_export(*compiled.module, host, "resolve", &address);
    if (outcome.status != CallOutcome::Status::Ok) throw std::runtime_error(outcome.text);
    benchmark::DoNotOptimize(outcome.output);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(metered ? "metered" : "unmetered");
}
BENCHMARK(resolve_one)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
