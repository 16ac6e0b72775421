// Starting the engine from `orvane`, and `orvane` against the real engine.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/cli/harness.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

using orvane::test::read_file;

// `orvane` alone in a folder of its own, with whatever "orvaned" the test puts beside it.
class CliStart : public testing::Test {
 protected:
  void SetUp() override {
    // No "orvaned" is put here, so a test that doesn't call stub_engine sees the case of a missing
    // engine program.
    fs::create_directory(bin_);
    fs::copy_file(orvane_binary(), bin_ / "orvane");
  }
  void TearDown() override {
    // The guard matters: kill with -1 would signal every process this user may signal. The engine
    // is detached, so it outlives the command that started it and has to be ended here.
    if (engine_pid_ > 0) ::kill(engine_pid_, SIGKILL);
  }
  CliRun run(const std::vector<std::string>& args) { return run_program(bin_ / "orvane", args, sandbox_.environment()); }
  void stub_engine(const std::string& body) {
    // The stream is a temporary and closes with this statement, so the script is fully written
    // before it is made executable and run.
    std::ofstream(bin_ / "orvaned") << "#!/bin/sh\n" << body;
    fs::permissions(bin_ / "orvaned", fs::perms::owner_all);
  }

  Sandbox sandbox_;
  // Initialised from sandbox_, which therefore has to be declared first.
  fs::path bin_ = sandbox_.root() / "bin";
  pid_t engine_pid_ = -1;
};

TEST_F(CliStart, WithoutAnEngineProgramTheCommandEndsAtOnce) {
  // `list` needs an engine and fails when it can't start one. The daemon commands only report:
  // `status` treats a missing engine as exit 3, `stop` as success. `completions` needs no engine
  // at all.
  auto r = run({"list"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "orvane: cannot reach the ORVANE engine: No such file or directory (os error 2)\n");
  r = run({"daemon", "status"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "orvane: not running\n");
  r = run({"daemon", "stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "not running\n");
  r = run({"completions", "bash"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("complete -F _orvane"), std::string::npos);
}

TEST_F(CliStart, AnEngineThatNeverListensEndsInExitThree) {
  // This time the program exists and even exits with success, yet the user sees the same message
  // and code as when it is missing.
  stub_engine("exit 0\n");
  auto r = run({"daemon", "start"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "orvane: cannot reach the ORVANE engine: No such file or directory (os error 2)\n");
}

TEST_F(CliStart, TheEngineStartsDetachedWithNullStreams) {
  const fs::path root = sandbox_.root();
  // The stub below ends in exec, which keeps the process id, so the id it saved in `stat` is that
  // of the serving Python process. It reads the links under /proc/$$ because readlink's own output
  // is the pipe of the command substitution.
  std::ofstream(root / "scenario.json") << "{}";
  // Records how it was started, then serves as the engine.
  stub_engine("links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\nprintf '%s\\n' \"$links\" > '" +
              (root / "std").string() + "'\n" +
              "cat /proc/$$/stat > '" + (root / "stat").string() + "'\n" + "env > '" + (root / "env").string() +
              "'\nexec /usr/bin/python3 '" + fake_engine_script().string() + "' '" + sandbox_.socket().string() +
              "' '" + (root / "scenario.json").string() + "' '" + (root / "log").string() + "'\n");
  // Through a pipe: `cat` ends only when no process holds its writing end any more.
  auto r = run_program("/bin/bash", {"-c", "'" + (bin_ / "orvane").string() + "' daemon start | cat"},
                       sandbox_.environment());
  // Had the engine kept the pipe open, `cat` would run into the time limit and the code would be
  // -1. The code is that of `cat`, the last command of the pipeline, so the output check is what
  // speaks for `orvane`.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "running\n");

  EXPECT_EQ(read_file(root / "std"), "/dev/null\n/dev/null\n/dev/null\n");
  const std::string stat = read_file(root / "stat");
  // The second field of a stat line is the program name in parentheses and may itself hold spaces
  // or parentheses, so parsing starts after the last ')'. "4242 (sh) S 1 4242 4242 ..." leaves "S
  // 1 4242 4242 ...": state, parent, group, session.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  // stol stops at the first space, so the whole line yields the leading process id. From here on
  // TearDown can end the engine.
  engine_pid_ = static_cast<pid_t>(std::stol(stat));
  EXPECT_EQ(session, engine_pid_);  // a session of its own
  EXPECT_NE(read_file(root / "env").find("ORVANE_PIPE=" + sandbox_.pipe() + "\n"), std::string::npos);

  // Running now: nothing more is started.
  fs::remove(root / "stat");
  // The stub writes `stat` on each start. With the file just removed, its absence afterwards
  // proves that no second engine was started.
  r = run({"daemon", "start"});
  EXPECT_EQ(r.out, "running\n");
  EXPECT_FALSE(fs::exists(root / "stat"));
}

// The methods the engine serves today.
class CliRealEngine : public testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, and before sandbox_ is destroyed, so the command
  // still has its environment.
  ~CliRealEngine() override { run({"daemon", "stop"}); }
  CliRun run(const std::vector<std::string>& args) { return run_program(orvane_binary(), args, sandbox_.environment()); }
  Sandbox sandbox_;
};

TEST_F(CliRealEngine, DaemonControlAndSpeedLimit) {
  // Asking for the status must not start an engine, or this first call would not report "not
  // running".
  auto r = run({"daemon", "status"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "orvane: not running\n");
  r = run({"daemon", "start"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "running\n");
  r = run({"daemon", "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "running \u00b7 v1.0.8 \u00b7 data: " + sandbox_.data_dir().string() + "\n");
  for (std::string value : {"2M", "off", "512k"}) {
    r = run({"limit", value});
    EXPECT_EQ(r.code, 0) << value << ": " << r.err;
  }
  r = run({"daemon", "stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "stopping\n");
  // The engine leaves; once it has, the socket no longer answers.
  wait_until([&] {
    // Overwrites the outer `r`, so the checks after the wait look at the last answer, also when
    // the wait ran out of time.
    r = run({"daemon", "status"});
    return r.code == 3;
  });
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "orvane: not running\n");
}

TEST_F(CliRealEngine, AddWaitThenListInfoPauseResumeRemove) {
  HttpServer server;
  // 5 MiB plus 77 bytes, 5242957 in all, so the size is not a whole number of MiB.
  const std::string content = fixture_bytes(0, (5 << 20) + 77);
  server.script("/files/a.bin", [&](const HttpServer::Request& r) { return HttpServer::file_reply(r, content); });
  // Answers the probe, then holds every range open so the download stays running.
  server.script("/files/slow.bin", [&](const HttpServer::Request& r) {
    auto reply = HttpServer::file_reply(r, content);
    if (r.header("Range") != "bytes=0-0") {
      reply.cut_after = 1000;
      reply.stall = true;
    }
    return reply;
  });
  const fs::path dir = sandbox_.root() / "dl";

  // --wait returns only when the download has ended, so the file can be compared right away.
  auto r = run({"add", server.url("/files/a.bin"), "-d", dir.string(), "--wait"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find((dir / "a.bin").string()), std::string::npos) << r.out;
  // EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of content.
  EXPECT_TRUE(read_file(dir / "a.bin") == content) << "the file differs from the server's";
  // Takes the id from the first line: in "added 0190ab\n" the prefix is 6 characters and the
  // newline is at 12, so substr(6, 6) gives "0190ab".
  const std::string id = r.out.substr(std::string("added ").size(), r.out.find('\n') - std::string("added ").size());

  r = run({"list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("completed"), std::string::npos) << r.out;
  r = run({"info", id});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("a.bin"), std::string::npos) << r.out;

  r = run({"add", server.url("/files/slow.bin"), "-d", dir.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string slow = r.out.substr(std::string("added ").size(), r.out.find('\n') - std::string("added ").size());
  for (const std::string command : {"pause", "resume"}) {
    r = run({command, slow});
    EXPECT_EQ(r.code, 0) << command << ": " << r.err;
  }
  // Comes after pause and resume, which need a download that is still unfinished.
  server.release_stalls();
  for (const auto& which : {id, slow}) {
    r = run({"remove", which});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  r = run({"list"});
  // "slow.bin" does not contain "a.bin", so this check speaks for the first download alone.
  EXPECT_EQ(r.out.find("a.bin"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir / "a.bin")) << "remove without files deleted the file";
}

}  // namespace
}  // namespace orvane::test
