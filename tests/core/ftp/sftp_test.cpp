// SFTP downloads against a scripted paramiko server: the answers a server may give instead of the
// file, several handles on one connection, and a server that stops answering in the middle of a
// read.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/ftp/address.hpp"
#include "core/ftp/sftp_session.hpp"
#include "tests/core/ftp/ftp_fixture.hpp"
#include "tests/support/sftp_servers.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// The offsets at which the server handed out file handles, from its "open <path> <offset>" lines.
std::multiset<std::uint64_t> open_offsets(const std::string& output) {
  static const std::regex open(R"(open \S+ (\d+))");
  std::multiset<std::uint64_t> offsets;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), open); it != std::sregex_iterator(); ++it) {
    offsets.insert(std::stoull((*it)[1]));
  }
  return offsets;
}

std::size_t connections(const std::string& output) {
  static const std::regex line(R"(connection \d+)");
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(output.begin(), output.end(), line), {}));
}

TEST(SftpDownload, AnswersInsteadOfTheFileEndTheRunAtOnce) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string url_name;  // empty: the served file
    std::string user;      // "user:pass" unless set
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stat without a size", {"--no-size"}, "", "", "ftp_error", ""},
      {"stat denied", {"--deny", "stat"}, "", "", "login_failed", ""},
      {"open denied", {"--deny", "open"}, "", "", "login_failed", ""},
      {"no such file", {}, "missing.bin", "", "not_found", "the file is not on the server"},
      {"wrong password", {}, "", "user:wrong", "login_failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSftp server(c.args);
    server.put("f.bin", unique_bytes(100000));
    std::string url = server.url(c.url_name.empty() ? "f.bin" : c.url_name);
    if (!c.user.empty()) url.replace(url.find("user:pass"), 9, c.user);
    FtpRun run(url);
    run.job.max_retries = 3;
    LogCapture::instance().clear();
    auto result = run.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code) << result.error().display();
    if (!c.message.empty()) {
      EXPECT_NE(result.error().display().find(c.message), std::string::npos);
    }
    // Not worth another attempt: one connection, no retry.
    EXPECT_EQ(connections(server.output()), 1u) << server.output();
    EXPECT_TRUE(LogCapture::instance().with_message("ftp/sftp connection failed, retrying").empty());
  }
}

// An address without a user name logs in with the site login; one with a user name keeps its own,
// and without either the empty name and password are sent (and refused here).
TEST(SftpDownload, LogsInWithTheAddressOrTheSiteLogin) {
  struct Case {
    std::string what;
    std::string userinfo;  // of the address
    std::optional<core::SiteLogin> login;
    bool completes;
  };
  const std::vector<Case> cases = {
      {"site login", "", core::SiteLogin{"user", "pass"}, true},
      {"the address's own login wins", "user:wrong", core::SiteLogin{"user", "pass"}, false},
      {"no login at all", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSftp server;
    server.put("f.bin", "abc");
    std::string url = server.url("f.bin");
    url.replace(url.find("user:pass@"), 10, c.userinfo.empty() ? "" : c.userinfo + "@");
    FtpRun run(url);
    run.job.login = c.login;
    auto result = run.run();
    if (c.completes) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(read_file(run.downloaded("f.bin")), "abc");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code(), "login_failed");
    }
  }
}

// A server that takes the connection and never speaks: the connect limit ends the attempt as
// transient and it is tried again; a pause ends the wait at once.
TEST(SftpDownload, ASilentServerEndsAtTheConnectLimitOrAPause) {
  ScriptedSftp server({"--silent"});
  {
    FtpRun run(server.url("f.bin"));
    run.sftp_limits.connect = 300ms;
    run.job.max_retries = 1;
    LogCapture::instance().clear();
    auto result = run.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "truncated");
    EXPECT_EQ(LogCapture::instance().with_message("ftp/sftp connection failed, retrying").size(), 1u);
    EXPECT_EQ(connections(server.output()), 2u);
  }
  FtpRun run(server.url("f.bin"));
  run.sftp_limits.connect = std::chrono::hours(1);
  run.start();
  ASSERT_TRUE(server.wait_for("connection 3")) << server.output();
  run.cancel.cancel();
  auto result = run.wait();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(std::holds_alternative<core::Stopped>(*result));
}

// The connect and inactivity limits run on the clock they are given: an hour of a manual clock
// ends a silent server's connection or a stalled read at once.
TEST(SftpDownload, TheLimitsRunOnTheirClock) {
  struct Case {
    std::string name;
    std::vector<std::string> server_args;
    std::string stalled;  // what the server prints once it stops answering
  };
  const std::vector<Case> cases = {
      {"silent server", {"--silent"}, "connection 1"},
      {"stalled read", {"--stall-after", std::to_string(kMiB)}, "stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSftp server(c.server_args);
    server.put("f.bin", unique_bytes(3 * kMiB));
    FtpRun run(server.url("f.bin"));
    auto clock = std::make_shared<core::ManualTimers>();
    run.sftp_limits = {std::chrono::hours(1), std::chrono::hours(1), clock};
    run.job.connections = 1;
    run.start();
    ASSERT_TRUE(server.wait_for(c.stalled)) << server.output();
    ASSERT_TRUE(run.ends_as_time_passes(*clock));
    auto result = run.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "truncated");
  }
}

TEST(SftpDownload, FourSegmentsShareOneConnectionWithAHandleEach) {
  // Four first cuts of 2 MiB: none is large enough to be split again once started.
  const std::string content = unique_bytes(8 * kMiB);
  ScriptedSftp server;
  server.put("big.bin", content);
  FtpRun run(server.url("big.bin"));
  run.job.connections = 4;
  auto result = run.run();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(read_file(run.downloaded("big.bin")), content);
  EXPECT_EQ(connections(server.output()), 1u) << server.output();
  // One handle per segment, each at its segment's first byte.
  const auto offsets = open_offsets(server.output());
  EXPECT_EQ(offsets, (std::multiset<std::uint64_t>{0, 2 * kMiB, 4 * kMiB, 6 * kMiB})) << server.output();
}

// Everything one stream of `path` gives from `offset` for `length` bytes, or the error that ended it.
proto::Result<std::string> read_range(const std::string& url, std::uint64_t offset, std::uint64_t length) {
  boost::asio::io_context io;
  TempDir data{"orvane-sftp-range-"};
  std::optional<proto::Result<std::string>> out;
  auto body = [&]() -> boost::asio::awaitable<void> {
    const auto target = core::ftp::parse_ftp_address(url);
    if (!target) {
      out = std::unexpected(target.error());
      co_return;
    }
    const core::CancellationToken never;
    auto session = co_await core::sftp::sftp_connect(*target, data.path(), {}, never, never.child());
    if (!session) {
      out = std::unexpected(session.error());
      co_return;
    }
    std::string got;
    {
      auto stream = co_await session->open_at(target->path, offset, length, never);
      if (!stream) {
        out = std::unexpected(stream.error());
        session->close();
        co_return;
      }
      for (;;) {
        auto chunk = co_await (*stream)->next(never);
        if (!chunk) {
          out = std::unexpected(chunk.error());
          break;
        }
        if (chunk->empty()) {
          out = std::move(got);
          break;
        }
        got.append(*chunk);
      }
    }
    session->close();
  };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
  return out.value_or(std::unexpected(proto::EngineError::truncated()));
}

// A stream gives its range and no byte past it, however the range falls on the reads' chunks.
TEST(SftpSession, AStreamEndsAtItsRangesLastByte) {
  const std::uint64_t size = 3 * kMiB + 5;
  const std::string content = unique_bytes(size);
  ScriptedSftp server;
  server.put("f.bin", content);
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t expected;  // bytes from `offset`
  };
  const Case cases[] = {
      {"the whole file", 0, size, size},
      {"one byte in the middle", kMiB + 3, 1, 1},
      {"one read's worth at an odd offset", 7, core::sftp::kReadChunkBytes, core::sftp::kReadChunkBytes},
      {"a range across several reads", 12345, 2 * kMiB + 17, 2 * kMiB + 17},
      {"the last byte", size - 1, 1, 1},
      {"a range past the end stops at the end", 3 * kMiB, kMiB, 5},
      {"to the end", kMiB, core::sftp::kToTheEnd, size - kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_range(server.url("f.bin"), c.offset, c.length);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*got == content.substr(c.offset, c.expected)) << got->size() << " bytes";
  }
}

// A server that stops answering in the middle of a read: the inactivity limit ends the
// connection, the segments stop with it instead of retrying on it, and the attempt fails as
// transient.
TEST(SftpDownload, AStalledReadEndsTheAttemptAtTheInactivityLimit) {
  ScriptedSftp server({"--stall-after", std::to_string(kMiB)});
  server.put("f.bin", unique_bytes(3 * kMiB));
  FtpRun run(server.url("f.bin"));
  run.sftp_limits.inactivity = 500ms;
  run.job.connections = 1;
  run.job.max_retries = 0;
  LogCapture::instance().clear();
  auto result = run.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "truncated");
  EXPECT_TRUE(LogCapture::instance().with_message("segment failed, retrying").empty());
}

TEST(SftpDownload, AStalledConnectionIsReplacedAndTheFileCompletes) {
  const std::string content = unique_bytes(3 * kMiB);
  ScriptedSftp server({"--stall-after", std::to_string(kMiB), "--stall-once"});
  server.put("f.bin", content);
  FtpRun run(server.url("f.bin"));
  run.sftp_limits.inactivity = 5s;
  // One segment: the server answers in order, so it has the first MiB when the stall comes.
  run.job.connections = 1;
  // Segment retries would wait minutes on the dead connection before the attempt gave up.
  run.job.max_retries = 5;
  LogCapture::instance().clear();
  auto result = run.run();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(read_file(run.downloaded("f.bin")), content);
  EXPECT_TRUE(LogCapture::instance().with_message("segment failed, retrying").empty());
  const auto retries = LogCapture::instance().with_message("ftp/sftp connection failed, retrying");
  ASSERT_FALSE(retries.empty());
  EXPECT_EQ(retries.front().fields.at("reason"), "truncated");
  // The next connection resumed where the first left off: none of its handles starts at the
  // beginning of the file.
  const std::string output = server.output();
  const auto second = output.find("connection 2");
  ASSERT_NE(second, std::string::npos) << output;
  const auto resumed = open_offsets(output.substr(second));
  ASSERT_FALSE(resumed.empty()) << output;
  EXPECT_GT(*resumed.begin(), 0u) << output;
}

TEST(SftpDownload, APauseEndsAStalledReadAtOnce) {
  ScriptedSftp server({"--stall-after", std::to_string(kMiB)});
  server.put("f.bin", unique_bytes(3 * kMiB));
  FtpRun run(server.url("f.bin"));
  run.sftp_limits.inactivity = std::chrono::hours(1);
  run.start();
  ASSERT_TRUE(server.wait_for("stalled")) << server.output();
  run.cancel.cancel();
  auto result = run.wait();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(std::holds_alternative<core::Stopped>(*result));
}

}  // namespace
}  // namespace orvane::test
