// `orvane` on a terminal (tmux): the live view, and remote texts that must not drive the screen.

#include <gtest/gtest.h>

#include <thread>

#include "tests/cli/harness.hpp"
#include "tests/support/eventually.hpp"

namespace orvane::test {
namespace {

using json::Value;

class Terminal : public testing::Test {
 protected:
  ~Terminal() override { tmux({"kill-server"}); }
  CliRun tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", sandbox_.pipe(), "-f", "/dev/null"});
    return run_program("/usr/bin/tmux", args, sandbox_.environment());
  }
  // Starts `orvane args...` in a detached 160x40 terminal.
  void start(const std::string& args) {
    auto r = tmux({"new-session", "-d", "-x", "160", "-y", "40", orvane_binary().string() + " " + args + "; sleep 60"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // The screen once it shows `text`, or what it showed at the deadline.
  std::string screen_with(std::string_view text) {
    std::string screen;
    wait_until([&] {
      screen = tmux({"capture-pane", "-p"}).out;
      return screen.find(text) != std::string::npos;
    });
    return screen;
  }
  Sandbox sandbox_;
};

TEST_F(Terminal, RemoteNamesAreEscapedOnATerminal) {
  FakeEngine engine(sandbox_, {{"downloads", Value::array({download("0190-aaaabbbbcccc", "paused",
                                                                    "evil\x1b[2J\x1b]0;owned\x07.bin")})}});
  start("list");
  const std::string screen = screen_with("1 downloads");
  EXPECT_NE(screen.find("aaaabbbb  paused            -          ?  evil\\x1b[2J\\x1b]0;owned\\x07.bin"), std::string::npos)
      << screen;
}

TEST_F(Terminal, WatchRedrawsTheActiveDownloads) {
  FakeEngine engine(sandbox_, {{"downloads", Value::array({download("0190-aaaabbbbcccc", "downloading", "movie.mkv",
                                                                    1048576, 524288),
                                                           download("0190-ddddeeeeffff", "paused", "idle.bin")})}});
  start("watch");
  const std::string screen = screen_with("movie.mkv");
  EXPECT_NE(screen.find("ORVANE \u00b7 1 active  (Ctrl+C to quit)\n\n   50%      1.0 MB  movie.mkv\n"), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("idle.bin"), std::string::npos);
  // It asks again every second with the same filter.
  EXPECT_TRUE(eventually([&] { return engine.params_of("download.list").size() >= 3; }, "three download.list calls"));
  auto calls = engine.params_of("download.list");
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[2]["states"], Value::array({"downloading", "probing", "retrying"}));
}

}  // namespace
}  // namespace orvane::test
