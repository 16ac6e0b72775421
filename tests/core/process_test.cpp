// Outside programs through the process layer: small shell scripts stand in for the helpers.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/process/run.hpp"
#include "platform/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::orvane::test::run_coro;

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A /proc file of a process that may end while it is read: empty then, never an exception.
std::string read_proc(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Processes of the group `pgid` that still run (zombies count as gone).
int living_in_group(pid_t pgid) {
  int living = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_proc(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++living;
  }
  return living;
}

// The candidates a tool lookup tries come folder by folder in PATH's order, so the first folder
// decides as the shell would; a relative entry (the working folder) and a folder of the name are
// never taken for a program.
TEST(FindPrograms, FolderByFolderInPathOrder) {
  ::orvane::test::TempDir dir;
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b / "7zz");  // a folder, not a program
  write_script(a, "7za", "exit 0");
  write_script(b, "7z", "exit 0");
  write_script(b, "7za", "exit 0");
  const std::string_view names[] = {"7z", "7zz", "7za"};
  struct Case {
    const char* name;
    std::string path;
    std::vector<fs::path> expected;
  };
  const Case cases[] = {
      {"two folders", a.string() + ":" + b.string(), {a / "7za", b / "7z", b / "7za"}},
      {"the other order", b.string() + ":" + a.string(), {b / "7z", b / "7za", a / "7za"}},
      {"relative and empty entries", "b::" + a.string(), {a / "7za"}},
  };
  for (const auto& c : cases) {
    ::orvane::test::ScopedEnv path("PATH", c.path);
    EXPECT_EQ(platform::find_programs(names), c.expected) << c.name;
    const auto first = platform::find_program("7za");
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(*first, c.expected.front().parent_path() / "7za") << c.name;
  }
}

ProcessOutcome run(ProcessRequest request, CancellationToken token = {}) {
  asio::io_context io;
  return run_coro(io, run_process(std::move(request), std::move(token)));
}

TEST(RunProcess, FinishedPrograms) {
  ::orvane::test::TempDir dir;
  struct Case {
    std::string name;
    std::string body;
    std::size_t cap;
    int status;
    std::size_t out_size;
    bool out_truncated;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"ok", "printf 'hello'", kDefaultOutputCap, 0, 5, false, ""},
      {"exit3", "echo oops >&2; exit 3", kDefaultOutputCap, 3, 0, false, "oops\n"},
      {"silent", "true", kDefaultOutputCap, 0, 0, false, ""},
      // stdin is /dev/null: cat sees its end at once instead of waiting on the engine's input
      {"stdin", "cat", kDefaultOutputCap, 0, 0, false, ""},
      // far more than the cap: read to the end (the program is never stuck on a full pipe), kept up to the cap
      {"huge", "head -c 20000000 /dev/zero", 1 << 20, 0, 1 << 20, true, ""},
      {"signalled", "kill -TERM $$", kDefaultOutputCap, 128 + SIGTERM, 0, false, ""},
  };
  for (const auto& c : cases) {
    const auto script = write_script(dir.path(), c.name, c.body);
    const auto out = run({.program = script, .args = {}, .time_limit = 60s, .output_cap = c.cap});
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->exit_status, c.status) << c.name;
    EXPECT_EQ(out->success(), c.status == 0) << c.name;
    EXPECT_EQ(out->out.size(), c.out_size) << c.name;
    EXPECT_EQ(out->out_truncated, c.out_truncated) << c.name;
    EXPECT_EQ(out->err, c.err) << c.name;
  }
}

TEST(RunProcess, ArgumentsReachTheProgramAsGivenWithoutAShell) {
  ::orvane::test::TempDir dir;
  const auto script = write_script(dir.path(), "args", R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  const auto out = run({.program = script, .args = {"a b", "$HOME", "; rm -rf x", ""}, .time_limit = 60s});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "[a b][$HOME][; rm -rf x][]");
}

TEST(RunProcess, ProgramsThatCannotStart) {
  ::orvane::test::TempDir dir;
  std::ofstream(dir.path() / "plain") << "not a program";
  const std::vector<fs::path> cases = {dir.path() / "missing", dir.path(), dir.path() / "plain", "no-such-program-here"};
  for (const auto& program : cases) {
    const auto out = run({.program = program, .args = {}, .time_limit = 60s});
    ASSERT_FALSE(out) << program;
    EXPECT_EQ(out.error().failure, ProcessFailure::CannotStart) << program;
  }
}

// A script that starts a grandchild in its group, writes its group's id to a file and then waits.
struct Sleeper {
  fs::path script;
  fs::path pid_file;
};
Sleeper sleeper(const fs::path& dir, const std::string& before_wait = "") {
  const auto pid_file = dir / "group";
  return {write_script(dir, "sleeper", "sleep 600 & echo $$ > '" + pid_file.string() + "'\n" + before_wait + "\nwait"),
          pid_file};
}

// The script's group, as it wrote it to `file`; none when it was killed before it got there (then
// it never started the grandchild either).
std::optional<pid_t> group_of(const fs::path& file) {
  const auto text = read_file(file);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return std::stoi(text);
}

// SIGKILL is delivered, not awaited: a grandchild the kill reached may still be on its way out
// when the runner returns, so the group is given until the deadline to be gone.
void expect_group_gone(const fs::path& pid_file) {
  if (const auto group = group_of(pid_file)) {
    EXPECT_TRUE(::orvane::test::eventually([&] { return living_in_group(*group) == 0; }, "the killed group gone"));
  }
}

TEST(RunProcess, KilledWithItsGroupAtTheTimeLimit) {
  ::orvane::test::TempDir dir;
  const auto s = sleeper(dir.path());
  const auto out = run({.program = s.script, .args = {}, .time_limit = 1s});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().failure, ProcessFailure::TimedOut);
  expect_group_gone(s.pid_file);
}

// The limit runs on the request's clock, so an hour's limit is tested without waiting an hour.
TEST(RunProcess, TheTimeLimitRunsOnTheGivenClock) {
  ::orvane::test::TempDir dir;
  const auto s = sleeper(dir.path());
  const auto timers = std::make_shared<ManualTimers>();
  asio::io_context io;
  auto advance = [&]() -> asio::awaitable<void> {
    // Once the runner waits on the clock, an hour passes.
    while (timers->pending() == 0) co_await asio::post(io, asio::use_awaitable);
    timers->advance(1h);
  };
  asio::co_spawn(io, advance(), asio::detached);
  const auto out = run_coro(io, run_process({.program = s.script, .args = {}, .time_limit = 1h, .timers = timers}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().failure, ProcessFailure::TimedOut);
  expect_group_gone(s.pid_file);
}

TEST(RunProcess, AProgramWhoseChildKeepsItsOutputOpenRunsIntoTheLimit) {
  ::orvane::test::TempDir dir;
  const auto pid_file = dir.path() / "group";
  // The script ends at once, but the pipe stays open in its grandchild.
  const auto script = write_script(dir.path(), "leaver", "sleep 600 & echo $$ > '" + pid_file.string() + "'\necho done");
  const auto out = run({.program = script, .args = {}, .time_limit = 1s});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().failure, ProcessFailure::TimedOut);
  expect_group_gone(pid_file);
}

TEST(RunProcess, CancelledMidRunWithItsGroup) {
  ::orvane::test::TempDir dir;
  const auto fifo = dir.path() / "ready";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto s = sleeper(dir.path(), "echo ready > '" + fifo.string() + "'");
  CancellationToken token;
  // Cancels once the script says it runs: opening the fifo blocks until the script writes.
  std::thread canceller([&] {
    std::ifstream in(fifo);
    std::string line;
    std::getline(in, line);
    token.cancel();
  });
  const auto out = run({.program = s.script, .args = {}, .time_limit = 600s}, token);
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().failure, ProcessFailure::Cancelled);
  expect_group_gone(s.pid_file);
}

TEST(RunProcess, AnAlreadyCancelledTokenStopsTheProgramAtOnce) {
  ::orvane::test::TempDir dir;
  const auto s = sleeper(dir.path());
  CancellationToken token;
  token.cancel();
  const auto out = run({.program = s.script, .args = {}, .time_limit = 600s}, token);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().failure, ProcessFailure::Cancelled);
}

}  // namespace
}  // namespace orvane::core
