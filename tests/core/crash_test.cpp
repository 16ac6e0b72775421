#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/diagnostics/crash.hpp"
#include "tests/support/engine_process.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

const fs::path kChild = fs::path(ORVANE_TEST_BIN_DIR) / "crash_child";

std::vector<fs::path> crash_files(const fs::path& data) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(data / kCrashFolder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ChildRun {
  orvane::test::ExitStatus status;
  std::string output;
};

ChildRun run_child(const fs::path& data, const char* enabled, const char* how) {
  orvane::test::Sandbox box;
  // The sanitizers' own handlers would end the child with an exit code instead of its signal.
  box.set("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");
  orvane::test::ChildProcess child(kChild, {data.string(), enabled, how}, box.environment());
  auto status = child.wait_exit();
  EXPECT_TRUE(status);
  return {status.value_or(orvane::test::ExitStatus{}), child.output()};
}

TEST(CrashFile, WrittenRedactedAndTheProcessStillDiesByItsSignal) {
  struct Case {
    const char* how;
    int signal;
    std::vector<std::string> in_file;
    std::vector<std::string> in_output;  // what the previous handler printed
  };
  const std::vector<Case> cases = {
      {"throw", SIGABRT,
       {"panicked at unknown:\nfetch failed for https://***@example.test/file\n\n"},
       {"terminate called after throwing"}},
      {"segv", SIGSEGV, {"panicked at unknown:\nfatal signal SIGSEGV\n\n"}, {}},
      {"abort", SIGABRT, {"panicked at unknown:\nfatal signal SIGABRT\n\n"}, {}},
      {"panic", SIGABRT, {"crash_child.cpp:", ":\nbroken invariant, token in https://***@h.test/x\n\n"},
       {"panicked at ", "https://***@h.test/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    orvane::test::TempDir data;
    const ChildRun run = run_child(data.path(), "on", c.how);
    ASSERT_TRUE(WIFSIGNALED(run.status.raw)) << run.status.describe() << run.output;
    EXPECT_EQ(WTERMSIG(run.status.raw), c.signal);
    for (const auto& text : c.in_output) EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("s3cret"), std::string::npos) << run.output;

    const auto files = crash_files(data.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("crash-"));
    const std::string content = read_all(files[0]);
    EXPECT_TRUE(content.starts_with("ORVANE 1.0.8 on linux ")) << content;
    for (const auto& text : c.in_file) EXPECT_NE(content.find(text), std::string::npos) << content;
    for (const char* secret : {"alice", "s3cret", "hunter2"}) {
      EXPECT_EQ(content.find(secret), std::string::npos) << content;
    }
    EXPECT_TRUE(content.ends_with("\n")) << content;
  }
}

TEST(CrashFile, NoneWhenNotAllowed) {
  for (const char* how : {"throw", "segv", "panic"}) {
    SCOPED_TRACE(how);
    orvane::test::TempDir data;
    const ChildRun run = run_child(data.path(), "off", how);
    EXPECT_TRUE(WIFSIGNALED(run.status.raw)) << run.status.describe();
    EXPECT_TRUE(crash_files(data.path()).empty());
  }
  orvane::test::TempDir data;
  EXPECT_NE(run_child(data.path(), "off", "throw").output.find("terminate called after throwing"), std::string::npos);
}

TEST(CrashFile, NameAndContent) {
  EXPECT_EQ(crash_description("a.cpp:3:7", ""), "panicked at a.cpp:3:7");
  EXPECT_EQ(crash_description("a.cpp:3:7", "boom"), "panicked at a.cpp:3:7:\nboom");
  const std::string content = crash_file_content("panicked at x", "0: f\n");
  EXPECT_TRUE(content.starts_with("ORVANE 1.0.8 on linux ")) << content;
  EXPECT_TRUE(content.ends_with("\npanicked at x\n\n0: f\n\n")) << content;
  const std::string name = crash_file_name(0);
  EXPECT_EQ(name.size(), std::string("crash-19700101-000000.txt").size());
  EXPECT_TRUE(name.starts_with("crash-19")) << name;
}

}  // namespace
}  // namespace orvane::core
