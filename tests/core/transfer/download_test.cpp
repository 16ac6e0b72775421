// Whole downloads through the runner and the real segmented engine against a local server: many
// connections, a stop and a resume, the fall back to one connection, and an empty file.

#include <thread>

#include <gtest/gtest.h>

#include "async/blocking.hpp"
#include "core/transfer/runner.hpp"
#include "core/transfer/segmented.hpp"
#include "tests/core/transfer/fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {
namespace {

using Request = HttpServer::Request;
using Response = HttpServer::Response;

// The first offset of a "bytes=a-b" header.
std::optional<std::uint64_t> range_start(const Request& req) {
  // `stoull` stops at the dash, so "bytes=3145728-6291455" gives 3145728. A request without a byte
  // range gives nullopt, which is different from a range that starts at 0.
  auto range = req.header("Range");
  if (!range || !range->starts_with("bytes=")) return std::nullopt;
  return std::stoull(range->substr(6));
}

class DownloadTest : public ::testing::Test {
 protected:
  // Calls with the same address get the same folder, and that is how a second run finds what a
  // stopped one left behind.
  core::DownloadJob job(const std::string& url, std::uint64_t connections = 8) {
    core::DownloadJob j;
    j.url = url;
    j.dir = dir_.path() / "dl";
    j.connections = connections;
    j.max_retries = 3;
    j.preallocate = false;
    return j;
  }
  // Takes its arguments by value so that they live in the coroutine's frame. `progress_` must be
  // set before this runs, because it is handed to the runner as it stands.
  boost::asio::awaitable<proto::Result<core::RunOutcome>> start(core::DownloadJob j, core::CancellationToken cancel) {
    co_return co_await runner_.run(client_, std::move(j), std::move(cancel), progress_);
  }
  // Each run gets fresh progress, so byte counts and probe results of an earlier run cannot mix
  // in. A test that watches progress during the run sets it itself and calls `start` directly.
  proto::Result<core::RunOutcome> run(core::DownloadJob j, core::CancellationToken cancel = {}) {
    progress_ = std::make_shared<core::TaskProgress>();
    return run_coro(io_, start(std::move(j), std::move(cancel)), 2);
  }
  // An error fails the test here, but a stopped run just gives an empty path, which the caller's
  // own checks have to catch.
  std::filesystem::path completed(const proto::Result<core::RunOutcome>& outcome) {
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().debug());
    if (!outcome || !std::holds_alternative<core::Completed>(*outcome)) return {};
    return std::get<core::Completed>(*outcome).path;
  }

  TempDir dir_;
  boost::asio::io_context io_;
  core::net::SharedHttpClient client_ = make_client();
  // Declared before `runner_`, which keeps a pointer to it: members are destroyed in reverse
  // order, so the pool outlives the runner.
  core::BlockingPool pool_{2};
  std::shared_ptr<core::TaskProgress> progress_;
  core::transfer::KindTransferRunner runner_{
      {{proto::DownloadKind::Http,
        core::transfer::http_transfer({std::make_shared<core::SteadyTimers>(), &pool_, &core::transfer::run_segmented_transfer})}}};
};

TEST_F(DownloadTest, EightConnectionsGiveTheSameBytes) {
  HttpServer server;
  // The odd remainder means that the file does not divide evenly among eight connections, so a
  // mistake at the end of a piece would change the hash.
  constexpr std::size_t kSize = 24 * 1024 * 1024 + 12345;
  const auto outcome = run(job(server.url("/bytes?n=" + std::to_string(kSize))));
  const auto path = completed(outcome);
  // The name comes from the path of the address, without the query.
  EXPECT_EQ(path.filename(), "bytes");
  EXPECT_EQ(sha256_hex(read_file(path)), sha256_hex(fixture_bytes(0, kSize)));
  EXPECT_GE(server.hits("/bytes"), 9u);  // the probe and a request per connection at least
  // An exact match shows that no byte was counted twice by the parallel connections.
  EXPECT_EQ(progress_->downloaded.load(), kSize);
  auto probe = progress_->take_probe();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->size, kSize);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "dl" / "bytes.orvanepart"));
}

TEST_F(DownloadTest, AStoppedDownloadResumesWhereItStopped) {
  HttpServer server;
  const std::string file = fixture_bytes(0, 6 * 1024 * 1024);
  std::atomic<bool> first_run{true};
  server.script("/big.bin", [&](const Request& req) {
    auto r = HttpServer::file_reply(req, file);
    // The probe also starts at byte 0, so it is excluded by its exact range; if it stalled, the
    // download proper would never begin.
    if (first_run && range_start(req) == 0u && req.header("Range") != "bytes=0-0") {
      r.cut_after = 3 * 1024 * 1024;  // half of the file, then nothing
      r.stall = true;
    }
    return r;
  });
  core::CancellationToken cancel;
  // A result needs a value before the thread assigns the real one; this one would show up as an
  // error in the check below.
  proto::Result<core::RunOutcome> stopped = std::unexpected(proto::EngineError::invalid("not run"));
  // Set before the thread starts, since this thread polls it while the download runs.
  progress_ = std::make_shared<core::TaskProgress>();
  // With one connection the first 3 MiB arrive as one unbroken piece, so the point of the stop is
  // known.
  std::thread downloading([&] { stopped = run_coro(io_, start(job(server.url("/big.bin"), 1), cancel)); });
  // Stop once the first half is on disk.
  while (progress_->downloaded.load() < 3u * 1024 * 1024) std::this_thread::yield();
  // The download is now waiting on a stalled reply, so the stop has to interrupt a pending read.
  // `stopped` may be read only after the join.
  cancel.cancel();
  downloading.join();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  EXPECT_TRUE(std::holds_alternative<core::Stopped>(*stopped));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "dl" / "big.bin.orvanestate"));

  // Cleared before the second run, so that its requests get complete replies.
  first_run = false;
  server.release_stalls();
  // Marks where the second run's requests begin, to keep the first run's start at byte 0 out of
  // the check below.
  const std::size_t before = server.requests("/big.bin").size();
  const auto path = completed(run(job(server.url("/big.bin"), 1)));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(read_file(path) == file) << "the file differs from the server's";
  const auto requests = server.requests("/big.bin");
  ASSERT_GE(requests.size(), before + 2);  // the probe, then the rest of the file
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].header("Range") == "bytes=0-0") continue;  // the probe
    EXPECT_NE(range_start(requests[i]), 0u) << "request " << i << " started again at byte 0";
  }
}

// Both cases ask for the default eight connections, yet the server sends the whole file for each
// download request. Writing such a body at the offset of a later piece would damage the file, so
// the byte comparison is what proves the fall back.
TEST_F(DownloadTest, ServersWithoutUsableRangesGetOneConnection) {
  const std::string file = fixture_bytes(0, 3 * 1024 * 1024 + 7);
  struct Case {
    std::string name;
    std::function<Response(const Request&)> answer;
  };
  const std::vector<Case> cases = {
      {"the probe sees no ranges",
       [&](const Request&) {
         Response r;
         r.body = file;
         return r;
       }},
      {"ranges ignored after the probe",
       [&](const Request& req) {
         // The probe gets an honest partial reply, so the engine finds out about the missing
         // support only once its downloading has begun.
         if (req.header("Range") == "bytes=0-0") return HttpServer::file_reply(req, file);
         Response r;
         r.body = file;
         return r;
       }},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.script("/one.bin", c.answer);
    const auto path = completed(run(job(server.url("/one.bin"))));
    EXPECT_TRUE(read_file(path) == file) << c.name << ": the file differs from the server's";
    // Both cases save under the same name, so the next one must not find this file in its way.
    std::filesystem::remove(path);
  }
}

TEST_F(DownloadTest, AnEmptyFileIsWrittenEmpty) {
  HttpServer server;
  server.script("/empty.txt", [](const Request& req) { return HttpServer::file_reply(req, ""); });
  const auto path = completed(run(job(server.url("/empty.txt"))));
  // Fatal, because `file_size` throws when the file does not exist.
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path, dir_.path() / "dl" / "empty.txt");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  auto probe = progress_->take_probe();
  ASSERT_TRUE(probe);
  // A known size of zero, which is not the same as an unknown size.
  EXPECT_EQ(probe->size, 0u);
  EXPECT_TRUE(probe->resumable);
}

// A site that logs the user in and redirects to a signed address: the credentials are for the
// site, so they go where the address stays on the site and never to the other host's ranges.
TEST_F(DownloadTest, CredentialsGoOnlyToTheOriginTheyWereGivenFor) {
  const std::string file = fixture_bytes(0, 6 * 1024 * 1024 + 11);
  HttpServer site;
  HttpServer cdn(HttpServer::Tls::Off, "127.0.0.2");
  const auto carries_credentials = [](const Request& req) { return req.header("Authorization") || req.header("Cookie"); };
  const auto refused = [] {
    Response r;
    r.status = 400;
    return r;
  };
  // The two file handlers are opposites: this host refuses a request that carries credentials, and
  // the site refuses one without them. A header sent to the wrong place or dropped in the right
  // one therefore breaks the download itself, besides failing the checks at the end.
  cdn.script("/signed.bin", [&](const Request& req) {
    return carries_credentials(req) ? refused() : HttpServer::file_reply(req, file);
  });
  site.script("/own.bin", [&](const Request& req) {
    return carries_credentials(req) ? HttpServer::file_reply(req, file) : refused();
  });
  const auto redirect_to = [](std::string target) {
    // The target is captured by value because the returned handler outlives this call.
    return [target](const Request&) {
      Response r;
      r.status = 302;
      r.headers.emplace_back("Location", target);
      return r;
    };
  };
  site.script("/to-cdn", redirect_to(cdn.url("/signed.bin?sig=abc")));
  site.script("/to-own", redirect_to(site.url("/own.bin")));
  const core::HeaderMap credentials{{"Authorization", "Bearer t0ken"}, {"Cookie", "session=s3"}};

  struct Case {
    std::string path;
    HttpServer* file_server;
    // The path without its query, as the server files its requests: "/signed.bin" also finds those
    // sent with "?sig=abc".
    std::string file_path;
    bool credentials_sent;
  };
  const std::vector<Case> cases = {{"/to-cdn", &cdn, "/signed.bin", false}, {"/to-own", &site, "/own.bin", true}};
  for (const auto& c : cases) {
    auto j = job(site.url(c.path), 4);
    j.headers = credentials;
    const auto path = completed(run(std::move(j)));
    EXPECT_TRUE(read_file(path) == file) << c.path << ": the file differs from the server's";
    const auto requests = c.file_server->requests(c.file_path);
    EXPECT_GE(requests.size(), 3u) << c.path << ": the probe and several ranges";
    // Checks the probe as well as each range, since all of them reach the file through the
    // redirected address.
    for (const auto& req : requests) {
      EXPECT_EQ(req.header("Authorization").has_value(), c.credentials_sent) << c.path;
      EXPECT_EQ(req.header("Cookie").has_value(), c.credentials_sent) << c.path;
    }
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace orvane::test
