#pragma once
// Runs the real `orvane` against the Python fake engine and collects what a user would see.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "tests/support/engine_process.hpp"

namespace orvane::test {

struct CliRun {
  int code = -1;  // exit code; -1 when killed or timed out
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `env`, standard input on /dev/null, and waits for its end.
// Standard output goes to `stdout_to` when given (`out` stays empty). A run still going after
// `limit` is killed.
CliRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::filesystem::path& stdout_to = {},
                   Clock::duration limit = kDeadline);

std::filesystem::path orvane_binary();
std::filesystem::path fake_engine_script();

class FakeEngine {
 public:
  FakeEngine(const Sandbox& sandbox, const json::Value& scenario);
  // The request payloads in arrival order, as the engine received them.
  std::vector<std::string> raw_requests() const;
  std::vector<json::Value> requests() const;
  // The params of the requests with this method, in order.
  std::vector<json::Value> params_of(std::string_view method) const;

 private:
  std::filesystem::path log_;
  std::unique_ptr<ChildProcess> process_;
};

// A download record as the engine writes it.
json::Value download(std::string id, std::string state, std::string filename = "f.bin",
                     std::optional<std::uint64_t> size = std::nullopt, std::uint64_t downloaded = 0);

}  // namespace orvane::test
