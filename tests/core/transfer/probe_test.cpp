// The probe against a real server: what each kind of answer tells about the file.

#include <gtest/gtest.h>

#include "core/transfer/probe.hpp"
#include "tests/core/transfer/fixture.hpp"
#include "tests/support/http_server.hpp"

namespace orvane::test {
namespace {

using core::ProbeResult;
using core::transfer::HttpAuth;
using Request = HttpServer::Request;
using Response = HttpServer::Response;
using ReplyHeaders = std::vector<std::pair<std::string, std::string>>;

// Holds the io_context and the client for one test; the login and headers are given anew with each
// probe.
class ProbeTest : public ::testing::Test {
 protected:
  // `auth` is a local that the probe uses while it runs. That works because `run_coro` returns
  // only when the probe has its result.
  proto::Result<ProbeResult> probe(const std::string& url, std::optional<core::SiteLogin> login = std::nullopt,
                                   core::HeaderMap headers = {}) {
    HttpAuth auth(std::move(login), url);
    return run_coro(io_, core::transfer::probe_url(*client_, url, std::move(headers), auth));
  }

  boost::asio::io_context io_;
  core::net::SharedHttpClient client_ = make_client();
};

// The caller's headers come first, in the map's case-blind order, which puts `range` before
// `User-Agent`. The fixed ones are appended without replacing a header of the same name, so both
// ranges stay in the list and the probe's own comes last.
TEST(ProbeRequestTest, FixedHeadersFollowTheCallersOwn) {
  core::HeaderMap headers{{"User-Agent", "ua"}, {"range", "bytes=5-"}};
  const auto request = core::transfer::probe_request("http://h/f", headers);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "http://h/f");
  const std::vector<core::net::Header> expected = {
      {"range", "bytes=5-"}, {"User-Agent", "ua"}, {"Range", "bytes=0-0"}, {"Accept-Encoding", "identity"}};
  EXPECT_EQ(request.headers, expected);
}

// A file counts as resumable when a 206 gives a usable total, or when a 416 gives a total of 0,
// which is how an empty file answers a request for its first byte. A 200 may still tell the size
// through its length, but it shows that the range was ignored, and a chunked 200 tells no size
// either.
TEST_F(ProbeTest, AnswersTable) {
  struct Case {
    std::string name;
    std::string path;  // the address's path on the server
    Response reply;
    std::optional<std::uint64_t> size;
    bool resumable;
    std::string filename;
    std::optional<std::string> mime;  // checked only when given: the server names a type of its own
    std::optional<std::string> etag;
  };
  // Builds a whole reply in one expression so that the table can hold replies as values; a chunked
  // one carries no length.
  auto reply = [](int status, ReplyHeaders headers, std::string body = {}, bool chunked = false) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.chunked = chunked;
    return r;
  };
  // The total is the part after the slash. `+77` is read as 77, while `*` and -7 give no size.
  // 18446744073709551616 is 2^64, one more than 64 bits can hold, and must count as unknown, not
  // wrap to 0. Names come from Content-Disposition if it is sent: `%20` is decoded, `/` and `:`
  // become `_`, and the Windows device name con gets a `_` in front. Otherwise the last non-empty
  // part of the path is used, and "download" when there is none. The media type loses its charset
  // and capitals; the weak ETag is kept whole.
  const std::vector<Case> cases = {
      {"range with total", "/a.bin", reply(206, {{"Content-Range", "bytes 0-0/1048576"}}, "x"), 1048576, true, "a.bin",
       std::nullopt, std::nullopt},
      {"range with open total", "/a.bin", reply(206, {{"Content-Range", "bytes 0-0/*"}}, "x"), std::nullopt, false,
       "a.bin", std::nullopt, std::nullopt},
      {"range with plus total", "/a.bin", reply(206, {{"Content-Range", "bytes 0-0/+77"}}, "x"), 77, true, "a.bin",
       std::nullopt, std::nullopt},
      {"range with negative total", "/a.bin", reply(206, {{"Content-Range", "bytes 0-0/-7"}}, "x"), std::nullopt,
       false, "a.bin", std::nullopt, std::nullopt},
      {"range with overflowing total", "/a.bin",
       reply(206, {{"Content-Range", "bytes 0-0/18446744073709551616"}}, "x"), std::nullopt, false, "a.bin",
       std::nullopt, std::nullopt},
      {"range without content-range", "/a.bin", reply(206, {}, "x"), std::nullopt, false, "a.bin", std::nullopt,
       std::nullopt},
      {"range ignored, length known", "/a.bin", reply(200, {}, std::string(5000, 'x')), 5000, false, "a.bin",
       std::nullopt, std::nullopt},
      {"range ignored, length unknown", "/a.bin", reply(200, {}, "xyz", true), std::nullopt, false, "a.bin",
       std::nullopt, std::nullopt},
      {"empty file", "/empty.txt", reply(416, {{"Content-Range", "bytes */0"}}), 0, true, "empty.txt", std::nullopt,
       std::nullopt},
      {"extended name", "/x",
       reply(206, {{"Content-Range", "bytes 0-0/9"}, {"Content-Disposition", "attachment; filename*=UTF-8''a%20b.pdf"}},
             "x"),
       9, true, "a b.pdf", std::nullopt, std::nullopt},
      {"unsafe offered name", "/x", reply(200, {{"Content-Disposition", "attachment; filename=\"a/b:c.txt\""}}),
       0, false, "a_b_c.txt", std::nullopt, std::nullopt},
      {"device name offered", "/x", reply(200, {{"Content-Disposition", "inline; filename=con.txt"}}), 0, false,
       "_con.txt", std::nullopt, std::nullopt},
      {"folder address", "/files/", reply(200, {}), 0, false, "files", std::nullopt, std::nullopt},
      {"no path", "/", reply(200, {}), 0, false, "download", std::nullopt, std::nullopt},
      {"weak etag and mime", "/p",
       reply(200, {{"ETag", "W/\"abc\""}, {"Content-Type", "Text/HTML; charset=UTF-8"}}, "<p>"), 3, false, "p",
       "text/html", "W/\"abc\""},
  };
  for (const auto& c : cases) {
    // A new server for each row, because several rows script the same path.
    HttpServer server;
    server.script(c.path, [&](const Request&) { return c.reply; });
    auto result = probe(server.url(c.path));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    EXPECT_EQ(result->size, c.size) << c.name;
    EXPECT_EQ(result->resumable, c.resumable) << c.name;
    EXPECT_EQ(result->filename, c.filename) << c.name;
    if (c.mime) {
      EXPECT_EQ(result->mime, c.mime) << c.name;
    }
    EXPECT_EQ(result->etag, c.etag) << c.name;
    // Nothing redirects in this table, so the final address is the one that was asked for.
    EXPECT_EQ(result->final_url, server.url(c.path)) << c.name;
  }
}

// The counterpart of the empty file above: a 416 is a success only with a total of 0, so a total
// of 100 or none leaves it an error. A 401 ends as http_401 when there is no login to answer it
// with.
TEST_F(ProbeTest, FailuresTable) {
  struct Case {
    std::string name;
    Response reply;
    std::string code;
  };
  auto reply = [](int status, ReplyHeaders headers) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
  };
  const std::vector<Case> cases = {
      {"range past a non-empty file", reply(416, {{"Content-Range", "bytes */100"}}), "http_416"},
      {"416 without a total", reply(416, {}), "http_416"},
      {"not found", reply(404, {}), "http_404"},
      {"server error", reply(503, {}), "http_503"},
      {"login asked, none held", reply(401, {{"WWW-Authenticate", "Basic realm=x"}}), "http_401"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.script("/f", [&](const Request&) { return c.reply; });
    auto result = probe(server.url("/f"));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().code(), c.code) << c.name;
  }
  // Nobody listening: a client failure worth another attempt.
  int closed_port = 0;
  {
    // The server is started only to obtain a port and is gone at the end of this block, so the
    // connection that follows finds no listener.
    HttpServer gone;
    closed_port = gone.port();
  }
  auto refused = probe("http://127.0.0.1:" + std::to_string(closed_port) + "/f");
  ASSERT_FALSE(refused.has_value());
  // No status ever arrived, so the error is told by its kind and not by an http_ code.
  EXPECT_EQ(refused.error().kind(), proto::ErrorKind::Http);
  EXPECT_TRUE(refused.error().is_transient());
}

TEST_F(ProbeTest, ARedirectToAnotherHostNamesTheFileFromThere) {
  HttpServer first;
  HttpServer second(HttpServer::Tls::Off, "127.0.0.2");
  second.script("/real/name.iso", [](const Request& req) { return HttpServer::file_reply(req, "abcdef"); });
  const auto target = second.url("/real/name.iso");
  first.script("/get", [&](const Request&) {
    Response r;
    r.status = 302;
    r.headers.emplace_back("Location", target);
    return r;
  });
  auto result = probe(first.url("/get"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->final_url, target);
  EXPECT_EQ(result->filename, "name.iso");
  EXPECT_EQ(result->size, 6u);
  // A plain 200 would not be resumable, so this also shows that the Range header was sent on to
  // the second host.
  EXPECT_TRUE(result->resumable);
}

// The first request is turned away with a login challenge and the second carries the login.
TEST_F(ProbeTest, ALoginIsAskedForTwiceAndTheSecondAnswerDecides) {
  HttpServer server;
  server.script("/f", behind_basic_login([](const Request& req) { return HttpServer::file_reply(req, "0123456789"); }));
  auto result = probe(server.url("/f"), core::SiteLogin{"u", "p", true});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Ten is the length of the file behind the login, so the size comes from the second answer and
  // not from the refusal.
  EXPECT_EQ(result->size, 10u);
  EXPECT_EQ(server.hits("/f"), 2u);
  const auto requests = server.requests("/f");
  // The repeat has to keep the fixed headers; without the range, a probe would ask for the whole
  // file.
  EXPECT_EQ(requests.back().header("Range"), "bytes=0-0");
  EXPECT_EQ(requests.back().header("Accept-Encoding"), "identity");
}

}  // namespace
}  // namespace orvane::test
