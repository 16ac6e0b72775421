// The FTP client against a scripted server: what goes out, in which order, and how each failure
// of the server ends the download.

#include <gtest/gtest.h>

#include "tests/core/ftp/ftp_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ftp_servers.hpp"
#include "tests/support/proxies.hpp"
#include "tests/support/scoped_env.hpp"

namespace orvane::test {
namespace {

using Lines = std::vector<std::string>;

// Expected at the start of each ftps session, ahead of USER.
const Lines kTlsSetUp = {"AUTH TLS", "PBSZ 0", "PROT P"};
// Also expected when the address has a password but no user name: that password is not sent.
const Lines kAnonymous = {"USER anonymous", "PASS kq7@"};

// Flattens the parts in order, so an expected transcript can be built from the login and the
// commands around it.
Lines join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The CA and certificates of the FTPS cases, made once; the client trusts the CA alone.
struct Certificates {
  // Must stay the first member: the initializers of the two certificates below call it, and
  // members are initialized in the order they are declared.
  TestCa ca;
  TestCa::Issued good = ca.issue("good", {"127.0.0.1"});
  TestCa::Issued wrong = ca.issue("wrong", {"other.example"});
};
// Built on the first call and then shared, so the certificate paths in the tables and the CA file
// in the environment belong to the same CA.
Certificates& certificates() {
  static Certificates c;
  return c;
}

class FtpSessionTest : public testing::Test {
 protected:
  // Set anew for each test, before its body runs. OpenSSL reads these two variables for its
  // default trust locations; pointing the directory at a path that does not exist leaves the CA
  // file as the only source.
  ScopedEnv trust_{"SSL_CERT_FILE", certificates().ca.ca_file().string()};
  ScopedEnv no_dir_{"SSL_CERT_DIR", "/nonexistent"};
  // 307217 bytes: the odd 17 at the end keep the length off any round block size, so a lost last
  // piece shows up in the comparison.
  const std::string content_ = unique_bytes(300 * 1024 + 17);
};

struct SequenceCase {
  std::string name;
  Lines server_args;
  std::string scheme;
  std::string userinfo;
  Lines login;  // what each session sends to log in, after TLS
};

// Runs a whole download for each way to log in and compares the server's full transcript, so an
// extra, missing or reordered command fails as well as a wrong one. The percent-encoded row shows
// that the address is decoded before sending: "a%40b:p%20w" goes out as USER a@b and PASS p w.
TEST_F(FtpSessionTest, SendsTheFixedCommandsInOrder) {
  const std::vector<SequenceCase> cases = {
      {"anonymous", {}, "ftp", "", kAnonymous},
      {"password", {"--user", "bob:s3cret"}, "ftp", "bob:s3cret", {"USER bob", "PASS s3cret"}},
      {"encoded", {"--user", "a@b:p w"}, "ftp", "a%40b:p%20w", {"USER a@b", "PASS p w"}},
      {"230 without PASS", {"--user-logs-in"}, "ftp", "", {"USER anonymous"}},
      {"password without user", {}, "ftp", ":secret", kAnonymous},
      {"ftps", {"--cert", certificates().good.combined.string()}, "ftps", "", join({kTlsSetUp, kAnonymous})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtp server(c.server_args);
    server.put("f.bin", content_);
    FtpRun run(server.url("/f.bin", c.scheme, c.userinfo));
    auto result = run.run();
    ASSERT_TRUE(result) << result.error().display() << server.output();
    EXPECT_EQ(read_file(run.downloaded("f.bin")), content_);
    // The probe session, then one range session from the start (no REST).
    const Lines expected = join({c.login, {"TYPE I", "SIZE /f.bin", "QUIT"}, c.login, {"TYPE I", "EPSV", "RETR /f.bin"}});
    Lines got = server.commands();
    Lines without_tls;
    for (const auto& line : got) {
      if (c.scheme == "ftp" || std::find(kTlsSetUp.begin(), kTlsSetUp.end(), line) == kTlsSetUp.end()) {
        without_tls.push_back(line);
      }
    }
    if (c.scheme == "ftps") {
      // TLS comes first on both sessions, before any USER.
      ASSERT_GE(got.size(), 3u);
      EXPECT_EQ(Lines(got.begin(), got.begin() + 3), kTlsSetUp);
      // One for the probe session and one for the range session: the second connection has to set
      // up TLS again.
      EXPECT_EQ(std::count(got.begin(), got.end(), "AUTH TLS"), 2);
      EXPECT_EQ(got, join({kTlsSetUp, kAnonymous, {"TYPE I", "SIZE /f.bin", "QUIT"}, kTlsSetUp, kAnonymous,
                           {"TYPE I", "EPSV", "RETR /f.bin"}}));
    } else {
      EXPECT_EQ(got, expected);
    }
    const auto probe = run.progress->take_probe();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->size, content_.size());
    // The row with ":secret" puts that word into the address, so this row shows that the URL kept
    // by the probe has dropped the password.
    EXPECT_EQ(probe->final_url.find("secret"), std::string::npos);
  }
}

struct FailureCase {
  std::string name;
  Lines server_args;
  std::string url_suffix;  // path and what the address carries
  std::string scheme;
  std::string code;
  // Left empty where only the code is checked, as in the transient rows.
  std::string display;
  bool transient;
};

// Each row makes the server fail at one step and states the error and whether it is worth another
// attempt. The same step can go either way by its reply code: a greeting of 421 or AUTH refused
// with 431 is transient, while 530 and 534 end the run at once.
TEST_F(FtpSessionTest, EachServerFailureEndsAsItShould) {
  const std::string good = certificates().good.combined.string();
  const std::string wrong = certificates().wrong.combined.string();
  const std::vector<FailureCase> cases = {
      {"wrong password", {"--user", "bob:right"}, "bob:wrong@/f.bin", "ftp", "login_failed", "server: login_failed", false},
      {"missing file", {}, "/missing.bin", "ftp", "not_found", "not found: the file is not on the server", false},
      {"greeting 421", {"--greeting", "421"}, "/f.bin", "ftp", "truncated", "", true},
      {"greeting 530", {"--greeting", "530"}, "/f.bin", "ftp", "login_failed", "server: login_failed", false},
      {"no SIZE", {"--no-size"}, "/f.bin", "ftp", "ftp_error", "server: ftp_error", false},
      {"AUTH refused", {"--cert", good, "--refuse-auth", "534"}, "/f.bin", "ftps", "ftp_error", "server: ftp_error", false},
      {"AUTH refused for now", {"--cert", good, "--refuse-auth", "431"}, "/f.bin", "ftps", "truncated", "", true},
      {"certificate for another name", {"--cert", wrong}, "/f.bin", "ftps", "ftp_error", "server: ftp_error", false},
      {"stall after the greeting", {"--stall", "USER"}, "/f.bin", "ftp", "truncated", "", true},
      {"stall before the greeting", {"--greeting", "stall"}, "/f.bin", "ftp", "truncated", "", true},
      {"stall at RETR", {"--stall", "RETR"}, "/f.bin", "ftp", "truncated", "", true},
      {"line feed in the path", {}, "/a%0Ab", "ftp", "invalid", "invalid URL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtp server(c.server_args);
    server.put("f.bin", content_);
    // The capture is shared by the whole process; without this the retry count below would include
    // the warnings of earlier rows.
    LogCapture::instance().clear();
    // Splits the suffix at the '@': "bob:wrong@/f.bin" gives the login "bob:wrong" and the path
    // "/f.bin", while "/f.bin" gives an empty login and stays whole.
    const std::string at = c.url_suffix.find('@') != std::string::npos ? c.url_suffix.substr(0, c.url_suffix.find('@')) : "";
    const std::string path = at.empty() ? c.url_suffix : c.url_suffix.substr(at.size() + 1);
    auto timers = std::make_shared<RecordingTimers>();
    FtpRun run(server.url(path, c.scheme, at), timers);
    // Two retries make three attempts, hence the two warnings expected of a transient row.
    run.job.max_retries = 2;
    // Short limits for the rows where the server stalls: those end only when a limit runs out.
    run.limits.connect = std::chrono::milliseconds(300);
    run.limits.reply = std::chrono::milliseconds(300);
    auto result = run.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    if (!c.display.empty()) {
      EXPECT_EQ(result.error().display(), c.display);
    }
    // Only transient failures are tried again, each after a warning.
    const auto retries = LogCapture::instance().with_message("ftp/sftp connection failed, retrying");
    EXPECT_EQ(retries.size(), c.transient ? 2u : 0u);
    // The "%0A" row decodes to a line feed, which would end the command line early and start
    // another command, so the address must be refused before anything is sent.
    if (c.code == "invalid") {
      EXPECT_TRUE(server.commands().empty());
    }
  }
}

// The connect and reply limits run on the clock they are given: an hour of a manual clock ends a
// stalled step at once, where the real hour would outlast the test.
TEST_F(FtpSessionTest, TheLimitsRunOnTheirClock) {
  struct Case {
    std::string name;
    Lines server_args;
    std::string stalled_at;  // the command left unanswered; empty: the greeting
  };
  const std::vector<Case> cases = {
      {"stall before the greeting", {"--greeting", "stall"}, ""},
      {"stall after the greeting", {"--stall", "USER"}, "USER"},
      {"stall at RETR", {"--stall", "RETR"}, "RETR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtp server(c.server_args);
    server.put("f.bin", content_);
    FtpRun run(server.url("/f.bin"));
    auto clock = std::make_shared<core::ManualTimers>();
    run.limits = {std::chrono::hours(1), std::chrono::hours(1), clock};
    run.start();
    // The clock may move only once the run is stuck at the step under test. A missing greeting
    // leaves no command to look for, so there a pending timer is the sign; in the other rows it is
    // the arrival of the command.
    ASSERT_TRUE(eventually([&] {
      if (c.stalled_at.empty()) return clock->pending() > 0;
      const auto lines = server.commands();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.stalled_at); });
    }, "the server stalled"));
    ASSERT_TRUE(run.ends_as_time_passes(*clock));
    auto result = run.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "truncated");
  }
}

// QUIT closes the probe session, before the range session fetches the file. Neither an error reply
// nor a dropped connection at that point may cost the download, as the size is already known.
TEST_F(FtpSessionTest, ProceedsWhenTheGoodbyeFails) {
  for (const std::string quit : {"500", "close"}) {
    SCOPED_TRACE(quit);
    ScriptedFtp server({"--quit", quit});
    server.put("f.bin", content_);
    FtpRun run(server.url("/f.bin"));
    auto result = run.run();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(read_file(run.downloaded("f.bin")), content_);
  }
}

// A server that stops answering holds nothing: a pause ends the wait at once, long before the
// reply limit.
TEST_F(FtpSessionTest, APauseEndsAnUnansweredCommandAtOnce) {
  // USER and SIZE stall the probe session, EPSV and RETR the range session, so both are covered.
  for (const std::string command : {"USER", "SIZE", "RETR", "EPSV"}) {
    SCOPED_TRACE(command);
    ScriptedFtp server({"--stall", command});
    server.put("f.bin", content_);
    FtpRun run(server.url("/f.bin"));
    // With an hour to go, the reply limit cannot be what ends the run; only the cancel can.
    run.limits.reply = std::chrono::hours(1);
    run.start();
    // Cancelling before the command has arrived would test a pause at some earlier step.
    ASSERT_TRUE(eventually([&] {
      const auto lines = server.commands();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(command); });
    }, "the server received " + command));
    run.cancel.cancel();
    auto result = run.wait();
    ASSERT_TRUE(result) << result.error().display();
    // A pause is not an error: the result holds a value, and that value is Stopped.
    EXPECT_TRUE(std::holds_alternative<core::Stopped>(*result));
  }
}

TEST_F(FtpSessionTest, ADeadServerIsTriedAgainWithGrowingWaits) {
  auto timers = std::make_shared<RecordingTimers>();
  LogCapture::instance().clear();
  const ClosedPort closed;
  FtpRun run("ftp://127.0.0.1:" + std::to_string(closed.port()) + "/f.bin", timers);
  run.job.max_retries = 3;
  auto result = run.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "truncated");
  // The wait doubles from 2 seconds, one wait before each of the three retries; the fourth attempt
  // fails with no wait after it.
  EXPECT_EQ(timers->waits(), (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4),
                                                                std::chrono::seconds(8)}));
  const auto retries = LogCapture::instance().with_message("ftp/sftp connection failed, retrying");
  ASSERT_EQ(retries.size(), 3u);
  for (std::size_t i = 0; i < retries.size(); ++i) {
    // Attempts are counted from 1, so the first warning carries "1" although its index is 0.
    EXPECT_EQ(retries[i].fields.at("attempt"), std::to_string(i + 1));
    EXPECT_EQ(retries[i].fields.at("reason"), "truncated");
  }
}

TEST_F(FtpSessionTest, APauseDuringTheWaitStopsWithoutAnotherAttempt) {
  ScriptedFtp server({"--greeting", "421"});
  auto timers = std::make_shared<RecordingTimers>();
  FtpRun run(server.url("/f.bin"), timers);
  // Ties the run's token to the timers, so the pause falls inside the wait between attempts; it
  // has to be set before the run starts.
  timers->cancel_on_wait = run.cancel;
  run.job.max_retries = 5;
  LogCapture::instance().clear();
  auto result = run.run();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(std::holds_alternative<core::Stopped>(*result));
  // One wait and one warning out of five allowed retries: the 421 greeting led to a retry being
  // announced, and the pause ended the run before it was made.
  EXPECT_EQ(timers->waits().size(), 1u);
  EXPECT_EQ(LogCapture::instance().with_message("ftp/sftp connection failed, retrying").size(), 1u);
}

}  // namespace
}  // namespace orvane::test
