// Stream requests against a local server: retries and their warnings, ranges, the size cap,
// cancellation, the connection count, the limiters and where the download's logins go.

#include <thread>

#include <gtest/gtest.h>

#include "core/streams/request.hpp"
#include "tests/core/streams/plan_print.hpp"
#include "tests/core/streams/stream_job.hpp"
#include "tests/support/eventually.hpp"

namespace orvane::test {
namespace {

using core::streams::ByteRange;
using core::streams::StreamOutcome;
using core::streams::StreamResponse;
using std::chrono::seconds;

// "ok", "cancelled", or the error's code or text.
std::string outcome_of(const StreamOutcome<StreamResponse>& result) {
  // Must be tested first: a cancelled request is a success on the outside with nothing inside, and
  // the next line would call it "ok".
  if (result && !*result) return "cancelled";
  if (result) return "ok";
  // Puts the error into a plain Result so that the shared outcome() can word it. The int is never
  // used.
  return outcome(proto::Result<int>(std::unexpected(result.error())));
}

class StreamGetTest : public ::testing::Test {
 protected:
  StreamOutcome<StreamResponse> get(const std::string& url, std::optional<ByteRange> range = std::nullopt,
                                    bool is_segment = false) {
    return run_coro(io_, core::streams::stream_get(fx_.stream, url, range, is_segment));
  }

  boost::asio::io_context io_;
  // Declared before fx_, which needs the server's address when it is built.
  HttpServer server_;
  StreamJobFixture fx_{server_.base_url() + "/"};
};

TEST_F(StreamGetTest, RetriesTable) {
  struct Case {
    std::string name;
    std::vector<int> statuses;  // one per request; the last repeats
    std::uint32_t max_retries;
    std::optional<ByteRange> range;
    std::string outcome;
    std::size_t requests;
    std::vector<seconds> waits;
  };
  // The limit counts retries, not requests: a limit of 2 allows three requests, with waits of 2 s
  // and 4 s between them. Each expected wait therefore stands for one retry and one warning.
  const std::vector<Case> cases = {
      {"two 503s, then the body", {503, 503, 200}, 20, std::nullopt, "ok", 3, {seconds(2), seconds(4)}},
      {"503 until the retries are used up", {503}, 2, std::nullopt, "http_503", 3, {seconds(2), seconds(4)}},
      {"a limit of 0 allows one request", {503}, 0, std::nullopt, "http_503", 1, {}},
      {"408 and 429 are retried", {408, 429, 200}, 20, std::nullopt, "ok", 3, {seconds(2), seconds(4)}},
      {"404 is final", {404}, 20, std::nullopt, "http_404", 1, {}},
      {"a 3xx without a target is final", {304}, 20, std::nullopt, "http_304", 1, {}},
      {"a ranged request answered whole", {200}, 20, ByteRange{0, 10}, "range_ignored", 1, {}},
      {"a ranged request answered with another 2xx", {203}, 20, ByteRange{0, 10}, "range_ignored", 1, {}},
      {"an unranged request answered with 206", {206}, 20, std::nullopt, "ok", 1, {}},
      {"a ranged request answered with 206", {503, 206}, 20, ByteRange{0, 10}, "ok", 2, {seconds(2)}},
  };
  for (const auto& c : cases) {
    // The path comes from the position in the table, so each case has its own hit count. This
    // needs c to be a reference into the vector, not a copy.
    const std::string path = "/r" + std::to_string(&c - cases.data());
    // The counter is held by a shared pointer, so it lives as long as the handler and copies of
    // the handler would count together.
    server_.script(path, [&c, n = std::make_shared<std::size_t>(0)](const HttpServer::Request&) {
      HttpServer::Response r;
      // Past the end of the list the last status repeats: with {503}, the third request still
      // reads index 0.
      r.status = c.statuses[std::min(*n, c.statuses.size() - 1)];
      ++*n;
      r.body = "body";
      return r;
    });
    // A new job for each case gives it its own retry limit and an empty list of waits. The log
    // capture is shared by the process, so it has to be cleared as well.
    StreamJobFixture fx(server_.base_url() + "/", c.max_retries);
    LogCapture::instance().clear();
    const auto result = run_coro(io_, core::streams::stream_get(fx.stream, server_.url(path), c.range, false));
    EXPECT_EQ(outcome_of(result), c.outcome) << c.name;
    EXPECT_EQ(server_.hits(path), c.requests) << c.name;
    EXPECT_EQ(fx.timers->waits(), c.waits) << c.name;
    const auto warnings = LogCapture::instance().with_message("stream request failed, retrying");
    ASSERT_EQ(warnings.size(), c.waits.size()) << c.name;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i].target, "orvane_core::stream");
      EXPECT_EQ(warnings[i].fields.at("attempt"), std::to_string(i + 1)) << c.name;
      // Warning i belongs to request i, so {408, 429, 200} must give the reasons http_408 and then
      // http_429.
      EXPECT_EQ(warnings[i].fields.at("reason"), "http_" + std::to_string(c.statuses[std::min(i, c.statuses.size() - 1)]))
          << c.name;
    }
    if (result && *result) {
      EXPECT_EQ((*result)->body, "body") << c.name;
    }
  }
}

TEST_F(StreamGetTest, OtherSchemesAreRefusedWithoutAConnection) {
  for (const auto& url : {server_.url("/x").replace(0, 4, "ftp"), std::string("file:///etc/passwd"),
                          std::string("not a url")}) {
    const auto result = get(url);
    EXPECT_EQ(outcome_of(result), "stream URL is not http(s)") << url;
  }
  EXPECT_EQ(server_.hits("/x"), 0u);
  EXPECT_TRUE(fx_.timers->waits().empty());
}

TEST_F(StreamGetTest, RangeHeaders) {
  struct Case {
    ByteRange range;
    std::string header;
  };
  // The end of a range is inclusive: 1000 + 500 - 1 = 1499. A length of 0 still asks for one byte,
  // and an end beyond 64 bits stays at the largest value, where plain addition would wrap round to
  // 3.
  const std::vector<Case> cases = {
      {{1000, 500}, "bytes=1000-1499"},
      {{1000, 0}, "bytes=1000-1000"},
      {{0, 1}, "bytes=0-0"},
      {{18446744073709551615ull, 5}, "bytes=18446744073709551615-18446744073709551615"},
  };
  const std::string body(2000, 'b');
  server_.script("/file", [&](const HttpServer::Request& req) { return HttpServer::file_reply(req, body); });
  for (const auto& c : cases) {
    EXPECT_EQ(core::streams::range_header_value(c.range), c.header);
  }
  ASSERT_EQ(outcome_of(get(server_.url("/file"), ByteRange{1000, 500})), "ok");
  ASSERT_EQ(outcome_of(get(server_.url("/file"), ByteRange{1000, 0})), "ok");
  const auto requests = server_.requests("/file");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=1000-1499");
  EXPECT_EQ(requests[1].header("Range"), "bytes=1000-1000");
}

TEST_F(StreamGetTest, TheBodyCapHoldsToTheByteAndIsNotRetried) {
  // The two files sit on either side of the cap: 1000 bytes must pass and 1001 must fail.
  fx_.stream.max_body = 1000;
  serve_file(server_, "/exact", std::string(1000, 'x'));
  serve_file(server_, "/over", std::string(1001, 'x'));
  const auto exact = get(server_.url("/exact"), std::nullopt, true);
  ASSERT_EQ(outcome_of(exact), "ok");
  EXPECT_EQ((*exact)->body.size(), 1000u);
  EXPECT_EQ(outcome_of(get(server_.url("/over"), std::nullopt, true)), "stream segment is too large");
  EXPECT_EQ(server_.hits("/over"), 1u);
}

TEST_F(StreamGetTest, CancellingDuringTheBackOffEndsAsCancelled) {
  server_.script("/busy", [](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 503;
    return r;
  });
  // The cancellation fires when the job starts to wait after the 503, so the single hit below
  // shows that the retry was never sent.
  fx_.timers->cancel_on_wait = fx_.stream.cancel;
  EXPECT_EQ(outcome_of(get(server_.url("/busy"))), "cancelled");
  EXPECT_EQ(server_.hits("/busy"), 1u);
}

TEST_F(StreamGetTest, ACancelledDownloadSendsNothing) {
  serve_file(server_, "/a", "a");
  fx_.stream.cancel.cancel();
  EXPECT_EQ(outcome_of(get(server_.url("/a"))), "cancelled");
}

TEST_F(StreamGetTest, SegmentBodiesCountAsConnectionsWhileTheyAreRead) {
  // Without this, the body cut short would be requested again, and the hit counts awaited below
  // would no longer fit.
  fx_.job().max_retries = 0;
  server_.script("/stall", [](const HttpServer::Request&) {
    HttpServer::Response r;
    r.body = std::string(100, 's');
    // The reply announces 100 bytes and sends 10, then hangs. This keeps the request in the middle
    // of its body while the test looks at the counter.
    r.cut_after = 10;
    r.stall = true;
    return r;
  });
  server_.script("/fail", [](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 500;
    return r;
  });
  for (const bool is_segment : {true, false}) {
    std::optional<StreamOutcome<StreamResponse>> result;
    boost::asio::co_spawn(io_, core::streams::stream_get(fx_.stream, server_.url("/stall"), std::nullopt, is_segment),
                          [&](std::exception_ptr, StreamOutcome<StreamResponse> r) {
                            result = std::move(r);
                            io_.stop();
                          });
    // The io context runs on its own thread, because this one has to watch the counter while the
    // body is still being read.
    std::thread loop([&] { io_.run(); });
    // The server counts hits over both rounds, so the second round waits for a total of 2.
    const auto requests = is_segment ? 1u : 2u;
    ASSERT_TRUE(eventually([&] { return server_.hits("/stall") == requests; }, "the stalled request"));
    if (is_segment) {
      EXPECT_TRUE(eventually([&] { return fx_.stream.progress->connections.load() == 1; }, "one connection"));
    }
    server_.release_stalls();
    // The result is written on the loop's thread, so it may be read only after the join.
    loop.join();
    // A stopped io context returns from run() at once, so the next round and the later get() need
    // the restart.
    io_.restart();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result) << "a body cut short is an error";
    // The count must fall back on failure too, or each broken segment would leave a connection
    // counted for good.
    EXPECT_EQ(fx_.stream.progress->connections.load(), 0u);
  }
  EXPECT_EQ(outcome_of(get(server_.url("/fail"), std::nullopt, true)), "http_500");
  EXPECT_EQ(fx_.stream.progress->connections.load(), 0u);
}

TEST_F(StreamGetTest, OnlySegmentBytesPassTheLimiters) {
  fx_.job().limiters = {std::make_shared<core::Limiter>(fx_.timers, 1000)};
  const auto body = std::string(5000, 'z');
  serve_file(server_, "/seg", body);
  // The unlimited request must come first, as the waits of the segment request would otherwise
  // already be in the list.
  ASSERT_EQ(outcome_of(get(server_.url("/seg"), std::nullopt, false)), "ok");
  EXPECT_TRUE(fx_.timers->waits().empty()) << "playlists and keys never wait";
  const auto segment = get(server_.url("/seg"), std::nullopt, true);
  ASSERT_EQ(outcome_of(segment), "ok");
  EXPECT_EQ((*segment)->body, body);
  seconds waited{0};
  for (auto w : fx_.timers->waits()) waited += w;
  // 5000 bytes at this rate take about 5 s. The lower bound of 3 leaves room for bytes let through
  // without a wait.
  EXPECT_GE(waited, seconds(3)) << "5000 bytes at 1000 per second";
}

TEST_F(StreamGetTest, LoginsStayWithTheirOriginAndRedirectsGiveTheFinalAddress) {
  HttpServer cdn;
  fx_.job().headers = {{"Authorization", "Bearer s3cret"}, {"Cookie", "c=1"}, {"X-Extra", "e"}};
  // The job's own address decides which origin the logins belong to. The second server is a
  // different one.
  fx_.job().url = server_.url("/master.m3u8");
  server_.script("/moved", [&](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 302;
    r.headers = {{"Location", cdn.url("/seg.ts")}};
    return r;
  });
  serve_file(cdn, "/seg.ts", "cdn");
  serve_file(server_, "/own.ts", "own");
  const auto own = get(server_.url("/own.ts"));
  ASSERT_EQ(outcome_of(own), "ok");
  EXPECT_EQ((*own)->final_url, server_.url("/own.ts"));
  const auto other = get(cdn.url("/seg.ts"));
  ASSERT_EQ(outcome_of(other), "ok");
  const auto moved = get(server_.url("/moved"));
  ASSERT_EQ(outcome_of(moved), "ok");
  EXPECT_EQ((*moved)->body, "cdn");
  EXPECT_EQ((*moved)->final_url, cdn.url("/seg.ts"));

  const auto at_own = server_.requests("/own.ts");
  ASSERT_EQ(at_own.size(), 1u);
  EXPECT_EQ(at_own[0].header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(at_own[0].header("Cookie"), "c=1");
  // Both the direct and the redirected request ended at this path, so the loop checks that neither
  // way carries the logins, while the ordinary extra header still arrives.
  for (const auto& req : cdn.requests("/seg.ts")) {
    EXPECT_EQ(req.header("Authorization"), std::nullopt);
    EXPECT_EQ(req.header("Cookie"), std::nullopt);
    EXPECT_EQ(req.header("X-Extra"), "e");
  }
}

TEST_F(StreamGetTest, PlaylistTextReplacesInvalidUtf8) {
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // \xfe escape.
  serve_file(server_, "/p.m3u8", "#EXTM3U\n\xff\xfe" "a.ts\n");
  const auto text = run_coro(io_, core::streams::fetch_playlist_text(fx_.stream, server_.url("/p.m3u8")));
  ASSERT_TRUE(text && *text);
  // Each of the two bad bytes becomes its own U+FFFD, which is EF BF BD in UTF-8. The text around
  // them stays as it was.
  EXPECT_EQ((*text)->text, "#EXTM3U\n\xef\xbf\xbd\xef\xbf\xbd" "a.ts\n");
  EXPECT_EQ((*text)->final_url, server_.url("/p.m3u8"));
}

}  // namespace
}  // namespace orvane::test
