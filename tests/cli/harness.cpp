/*
 * Runs programs as child processes for the tests and plays the engine's side with a Python script.
 * run_program sends the child's output to files, waits for its end under a time limit, then reads
 * the files back. FakeEngine talks to its script through files as well: a scenario written before
 * the start and a request log that is read afresh on each query. Its three query methods build on
 * one another, from raw lines to parsed requests to the params of one method.
 */
#include "tests/cli/harness.hpp"
#include "tests/support/text.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvane::test {

namespace fs = std::filesystem;

namespace {

using orvane::test::read_file;

}  // namespace

CliRun run_program(const fs::path& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const fs::path& stdout_to, Clock::duration limit) {
  // With files instead of pipes, a child that writes a lot never blocks waiting for someone to
  // read.
  TempDir scratch("orvane-cli-run-");
  const fs::path out_path = scratch.path() / "out", err_path = scratch.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_to.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    // Opened without O_CREAT or O_TRUNC, so the target must already exist and is not emptied
    // first.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_to.c_str(), O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // argv and envp point into the strings of argv_s and env_s. Loop by reference, and don't change
  // either vector once the pointers are taken, or they dangle.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  // Both arrays must end in a null pointer. The child gets just this environment and inherits
  // nothing from the test process.
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("posix_spawn " + program.string());

  CliRun run;
  int status = 0;
  // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended. After a
  // timeout the second, blocking waitpid collects the killed child so no zombie is left.
  if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

fs::path orvane_binary() { return fs::path(ORVANE_BIN_DIR) / "orvane"; }
fs::path fake_engine_script() { return fs::path(ORVANE_CLI_TEST_DIR) / "fake_engine.py"; }

FakeEngine::FakeEngine(const Sandbox& sandbox, const json::Value& scenario) {
  const fs::path dir = sandbox.root() / "fake";
  fs::create_directories(dir);
  const fs::path scenario_path = dir / "scenario.json";
  // The temporary stream closes at the end of the statement, so the scenario is complete before
  // the script starts.
  std::ofstream(scenario_path) << json::dump(scenario);
  log_ = dir / "requests.log";
  // Creates an empty log, so the queries have a file to read even before the first request.
  std::ofstream(log_).flush();
  process_ = std::make_unique<ChildProcess>(
      "/usr/bin/python3",
      std::vector<std::string>{fake_engine_script().string(), sandbox.socket().string(), scenario_path.string(),
                               log_.string()},
      sandbox.environment());
  if (!process_->wait_for_line("ready")) throw std::runtime_error("fake engine: " + process_->output());
}

std::vector<std::string> FakeEngine::raw_requests() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(log_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<json::Value> FakeEngine::requests() const {
  std::vector<json::Value> out;
  // Relies on each log line being one complete JSON document.
  for (const auto& raw : raw_requests()) out.push_back(*json::parse(raw));
  return out;
}

std::vector<json::Value> FakeEngine::params_of(std::string_view method) const {
  std::vector<json::Value> out;
  for (auto& r : requests()) {
    if (r["method"] == method) out.push_back(r["params"]);
  }
  return out;
}

json::Value download(std::string id, std::string state, std::string filename, std::optional<std::uint64_t> size,
                     std::uint64_t downloaded) {
  json::Value d = json::Value::object();
  // These keys are present with null rather than left out.
  for (const char* k : {"final_url", "referer", "error_code", "error_message", "mime", "category_id", "queue_id",
                        "connections", "speed_limit", "description", "completed_at", "queue_order", "synced_at"}) {
    d[k] = nullptr;
  }
  d["id"] = std::move(id);
  // Must come before `filename` is moved from two lines down.
  d["url"] = "http://127.0.0.1/" + filename;
  d["kind"] = "http";
  d["filename"] = std::move(filename);
  d["dir"] = "/downloads";
  d["size"] = size ? json::Value(*size) : json::Value();
  d["downloaded"] = downloaded;
  d["state"] = std::move(state);
  d["resumable"] = true;
  d["priority"] = 1;
  d["added_at"] = 1718000000000;
  d["post"] = false;
  d["sync"] = false;
  d["mirrors"] = json::Value::array();
  return d;
}

}  // namespace orvane::test
