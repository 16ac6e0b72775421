// What the grabber reads from a site's robots.txt: at most 500 KiB of it, once per origin, and
// nothing more once the job is stopped.

#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/grabber/robots.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_coro.hpp"

namespace orvane::core::grabber {
namespace {

using orvane::test::HttpServer;
using orvane::test::run_coro;

// The client's read limit is far off: only the job's stop can end a stalled body.
RobotsCache cache_for(CancellationToken cancel) {
  net::ClientConfig config;
  config.read_timeout = std::chrono::hours(1);
  auto client = std::make_shared<const net::HttpClient>(std::move(config));
  return RobotsCache([client] { return client; }, {}, std::move(cancel));
}

TEST(GrabberRobotsFetch, ReadsAtMostTheCapOncePerOrigin) {
  HttpServer server;
  std::string file = "User-agent: *\nDisallow: /early\n";
  while (file.size() < kRobotsLimit + 1000) file += "# padding padding padding padding\n";
  file += "Disallow: /late\n";
  server.serve("/robots.txt", file);
  boost::asio::io_context io;
  auto cache = cache_for(CancellationToken());
  auto check = [&](const std::string& path) {
    return run_coro(io, cache.check(*base::Url::parse(server.url(path)))).allowed;
  };
  EXPECT_FALSE(check("/early"));
  EXPECT_TRUE(check("/late"));  // beyond the cap: never read
  EXPECT_TRUE(check("/other?q"));
  EXPECT_EQ(server.hits("/robots.txt"), 1u);
}

TEST(GrabberRobotsFetch, StopEndsAnEndlessFile) {
  HttpServer server;
  CancellationToken stop;
  server.script("/robots.txt", [&](const HttpServer::Request&) {
    HttpServer::Response r;
    r.body = "User-agent: *\nDisallow: /\n" + std::string(4096, '#');
    r.cut_after = 100;
    r.stall = true;  // the rest never comes
    stop.cancel();
    return r;
  });
  boost::asio::io_context io;
  auto cache = cache_for(stop);
  // The stop comes while the answer is on its way: the check returns instead of waiting an hour.
  static_cast<void>(run_coro(io, cache.check(*base::Url::parse(server.url("/x")))));
  server.release_stalls();
  EXPECT_EQ(server.hits("/robots.txt"), 1u);
}

}  // namespace
}  // namespace orvane::core::grabber
