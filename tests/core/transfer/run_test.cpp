// The HTTP run with a one-connection stand-in for the segmented engine: probe retries in virtual
// time, the mirrors, naming, the opener handed on, the form path, and the run step's dispatch.

#include <gtest/gtest.h>

#include "core/transfer/http_source.hpp"
#include "core/transfer/form.hpp"
#include "async/blocking.hpp"
#include "core/transfer/run.hpp"
#include "core/transfer/runner.hpp"
#include "tests/core/transfer/fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {
namespace {

using core::DownloadJob;
using core::transfer::HttpSource;
using core::transfer::MirrorOpener;
using Request = HttpServer::Request;
using Response = HttpServer::Response;
using std::chrono::seconds;

// Runs whole downloads through run_download against local servers, with recorded waits in place of
// real ones and SimpleEngine doing the transfer. A test scripts its server, builds a job and calls
// run, which blocks until the outcome is ready. It then looks at the saved file, the waits, the
// captured log lines and the engine's last call, which holds the opener, file name and probe facts
// the run decided on. The last test goes through KindTransferRunner's probe instead, to check
// where a login is sent.
Response status_reply(int status) {
  Response r;
  r.status = status;
  return r;
}

// Answers with `statuses` in turn, then with the file.
HttpServer::Script statuses_then_file(std::vector<int> statuses, std::string file) {
  // Both the list and its mutex sit behind shared pointers: the lambda captures by value and is
  // not mutable, so it could not erase from a vector of its own, and copies of the script must use
  // up one common list.
  auto left = std::make_shared<std::vector<int>>(std::move(statuses));
  auto mu = std::make_shared<std::mutex>();
  return [=](const Request& req) {
    std::lock_guard lock(*mu);
    if (left->empty()) return HttpServer::file_reply(req, file);
    const int status = left->front();
    left->erase(left->begin());
    return status_reply(status);
  };
}

int closed_port() {
  HttpServer gone;
  // The port is read before the local server is destroyed on return. After that nothing listens
  // there, so a connection fails for as long as no other program takes the port.
  return gone.port();
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::instance().clear(); }

  DownloadJob job(const std::string& url) {
    DownloadJob j;
    j.url = url;
    // A subfolder of the temporary folder, so that making the target folder is part of the run.
    j.dir = dir_.path() / "downloads";
    return j;
  }
  proto::Result<core::RunOutcome> run(DownloadJob j, core::CancellationToken cancel = {}) {
    // Only the HTTP kind is registered; a job of another kind finds no transfer here. The map is a
    // local, which is enough because run_coro returns only with the result.
    const core::transfer::TransferKinds kinds{
        {proto::DownloadKind::Http, core::transfer::http_transfer({timers_, &pool_, engine_.engine()})}};
    // The same progress object is used for each run of a test, so the test can take the probe from
    // it afterwards.
    return run_coro(io_, core::transfer::run_download(client_, std::move(j), std::move(cancel), progress_, kinds));
  }
  std::vector<std::string> warning_attempts() const {
    std::vector<std::string> attempts;
    for (const auto& line : LogCapture::instance().with_message("probe failed, retrying")) {
      EXPECT_EQ(line.target, "orvane_core::download");
      attempts.push_back(line.fields.at("attempt"));
    }
    return attempts;
  }
  std::vector<std::string> source_urls() const {
    std::vector<std::string> urls;
    // Needs at least one engine call, since back() on an empty list is undefined; use it only
    // after a run that reached the engine.
    const auto& opener = engine_.calls.back().opener;
    // The opener is either a single source or a group of mirrors, and the casts find out which.
    // Another opener, such as the form one, gives an empty list.
    if (auto* one = dynamic_cast<HttpSource*>(opener.get())) urls.push_back(one->facts().final_url);
    if (auto* many = dynamic_cast<MirrorOpener*>(opener.get())) {
      for (const auto& s : many->sources()) urls.push_back(s->facts().final_url);
    }
    return urls;
  }

  TempDir dir_;
  boost::asio::io_context io_;
  core::BlockingPool pool_{1};  // after the io_context: destroyed before it
  core::net::SharedHttpClient client_ = make_client();
  std::shared_ptr<RecordingTimers> timers_ = std::make_shared<RecordingTimers>();
  std::shared_ptr<core::TaskProgress> progress_ = std::make_shared<core::TaskProgress>();
  SimpleEngine engine_;
  std::string file_ = fixture_bytes(0, 300'000);
};

TEST_F(RunTest, ABusyServerIsProbedAgainAfterTwoAndFourSeconds) {
  HttpServer server;
  server.script("/f.bin", statuses_then_file({503, 503}, file_));
  auto outcome = run(job(server.url("/f.bin")));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const auto& done = std::get<core::Completed>(*outcome);
  // With no name in the job, the file is called after the last part of the address.
  EXPECT_EQ(done.path, dir_.path() / "downloads" / "f.bin");
  EXPECT_EQ(read_file(done.path), file_);
  // Two 503 answers cost two waits, the second twice the first; the third probe gets the file.
  EXPECT_EQ(timers_->waits(), (std::vector<seconds>{seconds(2), seconds(4)}));
  EXPECT_EQ(warning_attempts(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(LogCapture::instance().with_message("probe failed, retrying")[0].fields.at("error"),
            "server returned HTTP 503");
  auto probe = progress_->take_probe();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->size, file_.size());
  EXPECT_TRUE(probe->resumable);
  EXPECT_EQ(source_urls(), (std::vector<std::string>{server.url("/f.bin")}));
}

TEST_F(RunTest, RetryLimits) {
  struct Case {
    std::string name;
    std::uint32_t max_retries;
    int status;
    std::size_t probes;
    std::vector<seconds> waits;
  };
  // Probes are one more than waits: three retries make four probes, with waits of 2, 4 and 8
  // seconds. For 404, 403 and 401 a limit of 20 makes no difference, because these answers end the
  // run at the first probe.
  const std::vector<Case> cases = {
      {"three retries", 3, 500, 4, {seconds(2), seconds(4), seconds(8)}},
      {"no retries", 0, 503, 1, {}},
      {"not found is final", 20, 404, 1, {}},
      {"forbidden is final", 20, 403, 1, {}},
      {"a login nobody holds is final", 20, 401, 1, {}},
  };
  for (const auto& c : cases) {
    LogCapture::instance().clear();
    // Waits pile up in the timers, so each case gets new ones; run picks up the pointer when it is
    // called.
    timers_ = std::make_shared<RecordingTimers>();
    HttpServer server;
    server.script("/f", [&](const Request&) { return status_reply(c.status); });
    auto j = job(server.url("/f"));
    j.max_retries = c.max_retries;
    auto outcome = run(std::move(j));
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().code(), "http_" + std::to_string(c.status)) << c.name;
    EXPECT_EQ(server.hits("/f"), c.probes) << c.name;
    EXPECT_EQ(timers_->waits(), c.waits) << c.name;
    EXPECT_EQ(warning_attempts().size(), c.waits.size()) << c.name;
  }
  // A failed probe ends the run before the engine is asked for anything.
  EXPECT_TRUE(engine_.calls.empty());
}

TEST_F(RunTest, APauseDuringTheWaitStopsTheRun) {
  HttpServer server;
  server.script("/f", [](const Request&) { return status_reply(503); });
  core::CancellationToken cancel;
  // The token given to the timers and the one given to run share their state, so the cancel comes
  // while the run is waiting to probe again.
  timers_->cancel_on_wait = cancel;
  auto outcome = run(job(server.url("/f")), cancel);
  ASSERT_TRUE(outcome.has_value());
  // Stopping is a successful outcome, not an error, and the single hit shows that no further probe
  // was sent.
  EXPECT_TRUE(std::holds_alternative<core::Stopped>(*outcome));
  EXPECT_EQ(server.hits("/f"), 1u);
}

TEST_F(RunTest, AMirrorTakesOverFromAMainAddressThatDoesNotAnswer) {
  HttpServer first(HttpServer::Tls::Off, "127.0.0.2");
  HttpServer second(HttpServer::Tls::Off, "127.0.0.3");
  first.script("/f", [&](const Request& req) { return HttpServer::file_reply(req, file_); });
  second.script("/f", [&](const Request& req) { return HttpServer::file_reply(req, file_); });
  // The main address is on a port that was just given up, so it refuses the connection and the
  // next address is tried.
  const std::string main = "http://127.0.0.1:" + std::to_string(closed_port()) + "/f";
  auto j = job(main);
  j.mirrors = {first.url("/f"), second.url("/f")};
  auto outcome = run(std::move(j));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const auto warnings = LogCapture::instance().with_message("mirror did not answer");
  // One warning, for the main address alone; the first mirror answers, which ends the search.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields.at("url"), main);
  EXPECT_EQ(warnings[0].target, "orvane_core::probe");
  // The address that failed is left out of the sources, while the one that answered and those
  // after it are kept in order.
  EXPECT_EQ(source_urls(), (std::vector<std::string>{first.url("/f"), second.url("/f")}));
  EXPECT_EQ(read_file(std::get<core::Completed>(*outcome).path), file_);
}

TEST_F(RunTest, WhenTheMainAddressAnswersTheMirrorsStayFallbacks) {
  HttpServer main;
  main.script("/f", [&](const Request& req) { return HttpServer::file_reply(req, file_); });
  auto j = job(main.url("/f"));
  // Nothing is expected to listen at these addresses. The run still succeeds without a warning, so
  // the mirrors are handed to the opener without being probed first.
  j.mirrors = {"http://127.0.0.2:1/f", "http://127.0.0.3:1/f"};
  ASSERT_TRUE(run(std::move(j)).has_value());
  EXPECT_TRUE(LogCapture::instance().with_message("mirror did not answer").empty());
  EXPECT_EQ(source_urls(), (std::vector<std::string>{main.url("/f"), "http://127.0.0.2:1/f", "http://127.0.0.3:1/f"}));
}

TEST_F(RunTest, ASingleAddressThatFailsLogsNoMirrorWarning) {
  auto j = job("http://127.0.0.1:" + std::to_string(closed_port()) + "/f");
  // One retry is enough to show that a refused connection counts as worth repeating: one retry
  // warning, then the connect error.
  j.max_retries = 1;
  auto outcome = run(std::move(j));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code(), "connect");
  // The mirror warning belongs to moving on to another address, and here there is none.
  EXPECT_TRUE(LogCapture::instance().with_message("mirror did not answer").empty());
  EXPECT_EQ(warning_attempts().size(), 1u);
}

TEST_F(RunTest, TheDownloadsOwnNameIsMadeSafe) {
  HttpServer server;
  server.script("/f", [&](const Request& req) {
    auto r = HttpServer::file_reply(req, file_);
    r.headers.emplace_back("Content-Disposition", "attachment; filename=server.iso");
    return r;
  });
  auto j = job(server.url("/f"));
  j.filename = "a:b.iso";
  ASSERT_TRUE(run(std::move(j)).has_value());
  // The job's own name wins over the server's, and its colon becomes an underscore.
  EXPECT_EQ(engine_.calls.back().filename, "a_b.iso");
  // The probe still reports the name the server gave, unused as it is.
  EXPECT_EQ(engine_.calls.back().probe.filename, "server.iso");
}

TEST_F(RunTest, AFolderThatCannotBeMadeFailsAsDisk) {
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // run. A plain file cannot hold a subfolder, which makes the job's folder impossible to create.
  std::ofstream(dir_.path() / "plain-file") << "x";
  auto j = job("http://127.0.0.1:1/f");
  j.dir = dir_.path() / "plain-file" / "sub";
  auto outcome = run(std::move(j));
  ASSERT_FALSE(outcome.has_value());
  // A disk error and not a connect error: the folder is dealt with before the address is tried.
  EXPECT_EQ(outcome.error().code(), "disk");
}

// An empty file answers "bytes=0-0" with 416 and the total 0; it still downloads.
TEST_F(RunTest, AnEmptyFileDownloads) {
  HttpServer server;
  server.script("/empty.dat", [](const Request& req) { return HttpServer::file_reply(req, ""); });
  auto outcome = run(job(server.url("/empty.dat")));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const auto path = std::get<core::Completed>(*outcome).path;
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // A known size of zero, which is not the same as an unknown size.
  EXPECT_EQ(engine_.calls.back().probe.size, 0u);
  EXPECT_TRUE(engine_.calls.back().probe.resumable);
}

TEST(FormNameTest, Table) {
  struct Case {
    std::string url;
    std::string own;
    std::string name;
  };
  // Without a name of its own the job takes the last non-empty part of the path, or "download"
  // when there is none. Percent codes are decoded before unsafe characters are replaced: %2F and
  // %5C become a slash and a backslash, then underscores, so they cannot act as folder separators.
  const std::vector<Case> cases = {
      {"https://h/files/", "", "files"},
      {"https://h", "", "download"},
      {"https://h/", "", "download"},
      {"https://h/a%2Fb%5Cc.zip", "", "a_b_c.zip"},
      {"https://h/x.zip", "mine?.zip", "mine_.zip"},
  };
  for (const auto& c : cases) {
    DownloadJob j;
    j.url = c.url;
    j.filename = c.own;
    EXPECT_EQ(core::transfer::form_filename(j), c.name) << c.url;
  }
}

TEST_F(RunTest, AFormDownloadSkipsTheProbeAndPostsAgain) {
  HttpServer server;
  server.script("/files/", [&](const Request& req) {
    Response r;
    // Any method but POST gets 405, so a probe sent as an ordinary GET would fail the test.
    r.status = req.method == "POST" ? 200 : 405;
    r.headers.emplace_back("Content-Type", "application/zip");
    r.body = file_;
    return r;
  });
  auto j = job(server.url("/files/"));
  j.post = core::PostBody{"a=1", "application/x-www-form-urlencoded"};
  auto outcome = run(std::move(j));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const auto& call = engine_.calls.back();
  EXPECT_EQ(call.filename, "files");
  // With no probe there is no size and no promise of resuming, even though the server's answer is
  // complete.
  EXPECT_EQ(call.probe.size, std::nullopt);
  EXPECT_FALSE(call.probe.resumable);
  EXPECT_EQ(call.probe.final_url, server.url("/files/"));
  EXPECT_NE(dynamic_cast<core::transfer::FormOpener*>(call.opener.get()), nullptr);
  EXPECT_FALSE(progress_->take_probe());
  // A single request in all: the saved file came from that one POST.
  EXPECT_EQ(server.hits("/files/"), 1u);
  EXPECT_EQ(read_file(std::get<core::Completed>(*outcome).path), file_);
}

TEST_F(RunTest, KindsWithoutTheirTransferFailClearly) {
  const std::vector<std::pair<proto::DownloadKind, std::string>> cases = {
      {proto::DownloadKind::Ftp, "ftp"},   {proto::DownloadKind::Sftp, "sftp"},
      {proto::DownloadKind::Hls, "hls"},   {proto::DownloadKind::Dash, "dash"},
      {proto::DownloadKind::Media, "media"}, {proto::DownloadKind::Torrent, "torrent"},
  };
  for (const auto& [kind, name] : cases) {
    // The address is the same for every kind, so it is the kind field that selects the transfer
    // and the name in the message.
    auto j = job("ftp://127.0.0.1/f");
    j.kind = kind;
    auto outcome = run(std::move(j));
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_EQ(outcome.error().code(), "invalid");
    EXPECT_EQ(outcome.error().display(), name + " transfers are not available yet");
  }
}

TEST_F(RunTest, TheRunnersProbeKeepsTheLoginOnTheFirstCandidatesHost) {
  HttpServer own;
  HttpServer other(HttpServer::Tls::Off, "127.0.0.2");
  // Both servers ask for the same login, so a candidate tried without it answers 401.
  auto guarded = behind_basic_login([](const Request& req) { return HttpServer::file_reply(req, "abc"); });
  own.script("/f", guarded);
  other.script("/f", guarded);
  core::BlockingPool pool(1);
  core::transfer::KindTransferRunner runner(
      {{proto::DownloadKind::Http, core::transfer::http_transfer({timers_, &pool, engine_.engine()})}});
  auto probe = [&](std::vector<std::string> candidates) {
    return run_coro(io_, runner.probe(client_, std::move(candidates), {}, core::SiteLogin{"u", "p", true}));
  };
  auto found = probe({own.url("/f"), other.url("/f")});
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(found->result.size, 3u);
  // The candidates after the one that answered come back unprobed, for use as fallbacks.
  EXPECT_EQ(found->rest, (std::vector<std::string>{other.url("/f")}));

  auto refused = probe({"http://127.0.0.1:" + std::to_string(closed_port()) + "/f", other.url("/f")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "http_401");
  // Covers the requests of both probes: falling back to another host must not hand it the user's
  // login.
  for (const auto& req : other.requests("/f")) EXPECT_FALSE(req.header("Authorization"));
}

}  // namespace
}  // namespace orvane::test
