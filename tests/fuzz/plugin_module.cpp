// Plugin modules from anywhere: any bytes either fail to compile with a message, or compile and
// their "manifest" call ends (fuel and limits bound it) with an output within the limit or a cause.
// No host function reaches anything: fetches are refused.

#include "core/plugins/wasm/sandbox.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace orvane::plugins::wasm;

class RefusingHost final : public SandboxHost {
 public:
  std::int32_t http_get(std::string address) override {
    ORVANE_FUZZ_REQUIRE(address.size() <= kMaxHostText);
    return -1;
  }
  std::string take_body() override { return "body"; }
  void log(std::string text) override { ORVANE_FUZZ_REQUIRE(text.size() <= kMaxHostText); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto compiled = compile_module(data, size);
  if (!compiled.module) {
    ORVANE_FUZZ_REQUIRE(!compiled.error.empty());
    return 0;
  }
  RefusingHost host;
  const std::string input = "https://example.com/page";
  for (const std::string* in : {static_cast<const std::string*>(nullptr), &input}) {
    const auto outcome = call_export(*compiled.module, host, in ? "resolve" : "manifest", in);
    if (outcome.status == CallOutcome::Status::Ok) {
      ORVANE_FUZZ_REQUIRE(outcome.output.size() <= kMaxOutput);
    } else {
      ORVANE_FUZZ_REQUIRE(!outcome.text.empty());
    }
  }
  return 0;
}
