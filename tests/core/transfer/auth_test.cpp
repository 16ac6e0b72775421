// Site logins against real challenges: Basic and Digest answered once and then sent up front, the
// nonce count kept across connections, a stale nonce renewed, and the login kept to its own host.

#include <array>
#include <atomic>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "core/transfer/auth.hpp"
#include "core/transfer/probe.hpp"
#include "tests/core/transfer/fixture.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/http_server.hpp"

namespace orvane::test {
namespace {

using core::SiteLogin;
using core::transfer::DigestChallenge;
using core::transfer::HttpAuth;
using core::transfer::parse_digest_challenge;
using Request = HttpServer::Request;
using Response = HttpServer::Response;

// The servers here are plain http: the login allows its password in clear text.
const SiteLogin kLogin{"Mufasa", "Circle of Life", true};
// Over the plain http servers here, this login must leave a Basic challenge unanswered, while a
// Digest challenge may still be answered because the password itself is not sent.
const SiteLogin kGuardedLogin{"Mufasa", "Circle of Life", false};

// A Digest server (MD5, qop=auth) that checks every answer and the order of the nonce counts.
struct DigestSite {
  // Guards all the fields below. `handle` holds it from the nonce check to the recording of the
  // count, so two answers arriving together cannot both claim the same count.
  std::mutex mu;
  std::string nonce = "nonce-1";
  std::vector<std::string> counts;  // nc of every accepted answer
  // The nonce is part of the key because a client starts counting afresh with a new nonce:
  // "nonce-1:00000001" and "nonce-2x:00000001" are different entries and both are accepted.
  std::set<std::string> seen;       // nonce and nc of every accepted answer
  bool rotate_next = false;         // the next accepted-looking answer gets a stale 401 and a new nonce

  // Reads `nonce`, so the caller must hold `mu`. No algorithm is named, which in Digest means MD5,
  // the hash that `handle` checks with.
  Response challenge(bool stale) {
    Response r;
    r.status = 401;
    r.headers.emplace_back("WWW-Authenticate", "Digest realm=\"files\", qop=\"auth\", nonce=\"" + nonce +
                                                   "\", opaque=\"op\"" + (stale ? ", stale=true" : ""));
    return r;
  }

  // The checks run in a fixed order: scheme, nonce, rotation, then hash, opaque value and replay.
  // An outdated nonce is therefore reported as stale before the hash is looked at, and the client
  // learns that it needs a new nonce, not another password.
  Response handle(const Request& req) {
    std::lock_guard lock(mu);
    auto auth = req.header("Authorization");
    if (!auth || !auth->starts_with("Digest ")) return challenge(false);
    auto p = digest_params(*auth);
    if (p["nonce"] != nonce) return challenge(true);
    // Reached only by an answer that carries the current nonce, so the rotation makes an answer
    // outdated just as it arrives. The flag is cleared first, so the answer to the new nonce goes
    // on to the real check.
    if (rotate_next) {
      rotate_next = false;
      nonce += "x";
      return challenge(true);
    }
    const auto ha1 = md5_hex(kLogin.username + ":files:" + kLogin.password);
    const auto ha2 = md5_hex(req.method + ":" + p["uri"]);
    // The Digest formula for qop=auth. Nonce count and client nonce are both hashed, so a client
    // that changes the count must compute a new response. In the condition below, the insertion
    // into `seen` comes last, so an answer with a wrong hash or opaque value does not use up its
    // count.
    const auto expected = md5_hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
    // A count seen before with this nonce is a replay.
    if (p["response"] != expected || p["opaque"] != "op" || !seen.insert(nonce + ":" + p["nc"]).second) {
      return challenge(false);
    }
    counts.push_back(p["nc"]);
    Response ok;
    ok.body = "secret";
    return ok;
  }
};

// Sends one GET-style fetch through the login logic and yields the final status. A 401 is an
// ordinary value here, and the error side is left to requests that got no response. `client` and
// `auth` are references that must outlive the coroutine, while `url` is taken by value so that it
// lives in the coroutine's frame.
boost::asio::awaitable<proto::Result<int>> fetch_status(const core::net::HttpClient& client, HttpAuth& auth,
                                                        std::string url) {
  // A builder instead of a finished request lets a second attempt start from a fresh request
  // without the headers of the first.
  const core::transfer::RequestBuilder build = [&] {
    core::net::HttpRequest request;
    request.url = url;
    return request;
  };
  const core::CancellationToken token;
  auto response = co_await core::transfer::send_with_auth(client, build, auth, token);
  if (!response) co_return std::unexpected(response.error());
  co_return response->status();
}

// One of several detached fetches that share their counters. The pointers lead into the frame of
// the coroutine that waits on `done`, so nothing may be touched through them once the last fetch
// has notified.
boost::asio::awaitable<void> count_ok(const core::net::HttpClient* client, HttpAuth* auth, std::string url,
                                      std::atomic<int>* ok, std::atomic<int>* left, core::detail::OneShotEvent* done) {
  auto status = co_await fetch_status(*client, *auth, url);
  // Counted before `left` goes down, so the waiter sees the full total when it wakes. A failed
  // fetch still lowers `left`; otherwise the waiter would hang.
  if (status && *status == 200) ++*ok;
  if (--*left == 0) done->notify();
}

class AuthTest : public ::testing::Test {
 protected:
  // Runs one fetch to its end on `io_`. A transport error fails the test with its text and gives
  // -1, which matches no HTTP status, so the caller's comparison fails too instead of reading a
  // missing value.
  int status_of(HttpAuth& auth, const std::string& url) {
    auto result = run_coro(io_, fetch_status(*client_, auth, url));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    return result.value_or(-1);
  }

  boost::asio::io_context io_;
  core::net::SharedHttpClient client_ = make_client();
};

// The scheme name and the stale flag are matched without regard to case, an escaped quote inside a
// value is unescaped (`n\"2` gives `n"2`), and the qop list is split at its commas. "Digestive"
// shows that the scheme must match as a whole word, not as a prefix.
TEST(DigestChallengeTest, ParsesTheChallengesServersSend) {
  struct Case {
    std::string value;
    bool parses;
    std::string nonce;
    std::vector<std::string> qop;
    bool stale;
  };
  const std::vector<Case> cases = {
      {R"(Digest realm="a", nonce="n1", qop="auth,auth-int", algorithm=SHA-256)", true, "n1", {"auth", "auth-int"}, false},
      {R"(  digest realm="a",nonce="n\"2", stale=TRUE)", true, "n\"2", {}, true},
      {R"(Digest realm="a", nonce="n3", Basic realm="b")", true, "n3", {}, false},  // a second challenge ends it
      {R"(Digest realm="a")", false, "", {}, false},                                // no nonce
      {R"(Digest nonce="n")", false, "", {}, false},                                // no realm
      {R"(Digest realm="a, nonce="n")", false, "", {}, false},                      // unbalanced quotes
      {R"(Digestive realm="a", nonce="n")", false, "", {}, false},
      {R"(Basic realm="a")", false, "", {}, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_digest_challenge(c.value);
    // Fatal on a mismatch, because the lines below read through `parsed`.
    ASSERT_EQ(parsed.has_value(), c.parses) << c.value;
    if (!parsed) continue;
    EXPECT_EQ(parsed->nonce, c.nonce) << c.value;
    EXPECT_EQ(parsed->qop, c.qop) << c.value;
    EXPECT_EQ(parsed->stale, c.stale) << c.value;
  }
}

// The worked examples of RFC 7616 section 3.9.1, with its client nonce.
TEST(DigestChallengeTest, AnswersMatchTheRfcExamples) {
  struct Case {
    std::string algorithm;
    std::string response;
  };
  const std::vector<Case> cases = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const auto& c : cases) {
    HttpAuth auth(kLogin, "http://www.example.org/");
    // The client nonce is part of the hash, so it has to be pinned to the published value; a
    // random one would give another response in each run.
    auth.set_cnonce_source([] { return std::string("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"); });
    // The server offers both "auth" and "auth-int", and the answer is expected to pick "auth", as
    // checked below.
    ASSERT_TRUE(auth.parse_www_authenticate(
        {{"WWW-Authenticate", "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=" +
                                  c.algorithm +
                                  ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                                  "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""}}));
    core::net::HttpRequest request;
    request.url = "http://www.example.org/dir/index.html";
    // The signed request comes back as a new value. The request passed in had no headers, so the
    // single header in the result is the answer.
    auto signed_request = auth.authorization_header(request);
    ASSERT_EQ(signed_request.headers.size(), 1u);
    auto p = digest_params(signed_request.headers[0].value);
    EXPECT_EQ(p["response"], c.response) << c.algorithm;
    // The count is eight hex digits and starts at 1 for a nonce that has not been used yet.
    EXPECT_EQ(p["nc"], "00000001");
    EXPECT_EQ(p["qop"], "auth");
    EXPECT_EQ(p["uri"], "/dir/index.html");
    EXPECT_EQ(p["username"], "Mufasa");
  }
}

// The first two challenges are well formed but ask for something the client does not do: body
// integrity alone, or an unsupported hash. The request then stays without a header instead of
// carrying an answer the server would have to refuse.
TEST(DigestChallengeTest, ChallengesItCannotServeLeaveTheRequestUnsigned) {
  for (const std::string challenge : {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",
                                      "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-1"}) {
    HttpAuth auth(kLogin, "http://h/");
    // Parsing succeeds all the same; the challenge is turned down later, when the header is built.
    ASSERT_TRUE(auth.parse_www_authenticate({{"WWW-Authenticate", challenge}}));
    core::net::HttpRequest request;
    request.url = "http://h/f";
    EXPECT_TRUE(auth.authorization_header(request).headers.empty()) << challenge;
  }
  // A user name outside ASCII cannot go into a Digest header.
  HttpAuth auth(SiteLogin{"J\xc3\xbcrgen", "pw"}, "http://h/");
  // This challenge has neither qop nor algorithm, so the user name is the one thing left that can
  // stop the answer.
  ASSERT_TRUE(auth.parse_www_authenticate({{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\""}}));
  core::net::HttpRequest request;
  request.url = "http://h/f";
  EXPECT_TRUE(auth.authorization_header(request).headers.empty());
}

// An origin is scheme, host and port. Host case is ignored, a missing port counts as the scheme's
// default (443 for https, 80 for http), and the path plays no part. "files.example.evil" begins
// with the login's host, so a comparison by prefix would wrongly accept it.
TEST(LoginScopeTest, AppliesOnlyToItsOwnOrigin) {
  const HttpAuth https(kLogin, "https://Files.Example/a");
  const HttpAuth http(kLogin, "http://files.example/a");
  const HttpAuth none(std::nullopt, "http://files.example/a");
  struct Case {
    const HttpAuth* auth;
    std::string address;
    bool applies;
  };
  const std::vector<Case> cases = {
      {&https, "https://files.example:443/b", true},
      {&https, "https://files.example:8443/b", false},  // another port, another service
      {&https, "http://files.example/b", false},        // never in clear for an https login
      {&https, "https://mirror.example/b", false},
      {&http, "http://FILES.example:80/b", true},
      {&http, "https://files.example/b", false},
      {&http, "http://files.example.evil/b", false},
      {&http, "http://files.example/", true},
      {&none, "http://files.example/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.auth->applies_to(c.address), c.applies) << c.address;
}

// The hits tell the story: the first fetch takes two requests, one refused and one with the login,
// and the second fetch adds a single request, making three.
TEST_F(AuthTest, BasicIsAnsweredOnceAndThenSentUpFront) {
  HttpServer server;
  const std::string expected = "Basic " + base::base64_encode("Mufasa:Circle of Life");
  server.script("/f", [&](const Request& req) {
    return req.header("Authorization") == expected ? Response{} : basic_challenge();
  });
  HttpAuth auth(kLogin, server.base_url());
  EXPECT_EQ(status_of(auth, server.url("/f")), 200);
  EXPECT_EQ(server.hits("/f"), 2u);
  EXPECT_EQ(status_of(auth, server.url("/f")), 200);
  EXPECT_EQ(server.hits("/f"), 3u);  // the later request carried the answer from the start
}

// Clear text matters only for http: the ftp row is allowed although its login does not permit
// clear text.
TEST_F(AuthTest, BasicOverPlainHttpOnlyWhenTheLoginAllowsClearText) {
  const struct {
    std::string_view address;
    bool cleartext;
    bool basic;
  } cases[] = {
      {"https://files.example/f", false, true},
      {"http://files.example/f", false, false},
      {"http://files.example/f", true, true},
      {"ftp://files.example/f", false, true},
  };
  for (const auto& c : cases) {
    HttpAuth auth(SiteLogin{"u", "p", c.cleartext}, c.address);
    EXPECT_EQ(auth.basic_allowed(), c.basic) << c.address << " " << c.cleartext;
  }

  // Against a server: Basic never gets the password, Digest does.
  const struct {
    std::string_view challenge;
    int status;
  } servers[] = {{"Basic realm=\"x\"", 401}, {"Digest realm=\"x\", nonce=\"n\"", 200}};
  for (const auto& c : servers) {
    HttpServer server;
    server.script("/f", [&](const Request& req) {
      Response r;
      // Any Authorization header is accepted, so a 200 means that the client answered and a 401
      // that it held back.
      if (req.header("Authorization")) return r;
      r.status = 401;
      r.headers.emplace_back("WWW-Authenticate", std::string(c.challenge));
      return r;
    });
    HttpAuth auth(kGuardedLogin, server.base_url());
    EXPECT_EQ(status_of(auth, server.url("/f")), c.status) << c.challenge;
    for (const auto& req : server.requests("/f")) {
      const auto sent = req.header("Authorization");
      // `*sent` is evaluated only when the check fails, and it can fail only if a header was sent.
      EXPECT_TRUE(!sent || sent->starts_with("Digest ")) << *sent;
    }
  }
}

// Each string in `challenges` goes out as a header of its own. Digest wins whatever the order, but
// one without a nonce cannot be used and leaves the field to Basic. A Basic challenge listed
// behind an unknown scheme within the same value is not picked up.
TEST_F(AuthTest, ChallengeChoice) {
  struct Case {
    std::string name;
    std::vector<std::string> challenges;
    std::string scheme;  // of the answer the server got; empty: none, the 401 stays
  };
  const std::vector<Case> cases = {
      {"digest preferred over an earlier basic", {"Basic realm=x", "Digest realm=\"x\", nonce=\"n\""}, "Digest"},
      {"broken digest falls back to basic", {"Digest realm=\"x\"", "Basic realm=x"}, "Basic"},
      {"one value judged by its first challenge", {"Negotiate, Basic realm=x"}, ""},
  };
  for (const auto& c : cases) {
    HttpServer server;
    std::string seen;
    server.script("/f", [&](const Request& req) {
      Response r;
      if (auto auth = req.header("Authorization")) {
        // Keeps the scheme, the part before the first space. `seen` stays empty when no answer
        // arrives, which is what the last case expects.
        seen = auth->substr(0, auth->find(' '));
        return r;
      }
      r.status = 401;
      for (const auto& value : c.challenges) r.headers.emplace_back("WWW-Authenticate", value);
      return r;
    });
    HttpAuth auth(kLogin, server.base_url());
    EXPECT_EQ(status_of(auth, server.url("/f")), c.scheme.empty() ? 401 : 200) << c.name;
    EXPECT_EQ(seen, c.scheme) << c.name;
  }
}

TEST_F(AuthTest, WithoutLoginNoAuthorizationIsEverSent) {
  HttpServer server;
  server.script("/f", [](const Request&) { return basic_challenge(); });
  HttpAuth auth(std::nullopt, server.base_url());
  EXPECT_EQ(status_of(auth, server.url("/f")), 401);
  for (const auto& req : server.requests("/f")) EXPECT_FALSE(req.header("Authorization"));
  // One hit shows that the 401 was handed back at once, without a pointless repeat.
  EXPECT_EQ(server.hits("/f"), 1u);
}

TEST_F(AuthTest, ASecondRefusalIsReturnedWithoutAThirdAttempt) {
  HttpServer server;
  server.script("/f", [](const Request&) { return basic_challenge(); });
  HttpAuth auth(kLogin, server.base_url());
  EXPECT_EQ(status_of(auth, server.url("/f")), 401);
  // The first request has no login and the second carries it. A refusal of the second means the
  // login is wrong, and repeating it could go on forever.
  EXPECT_EQ(server.hits("/f"), 2u);
}

TEST_F(AuthTest, DigestCountsGrowOneByOneAcrossRequests) {
  HttpServer server;
  DigestSite site;
  server.script("/f", [&](const Request& req) { return site.handle(req); });
  HttpAuth auth(kLogin, server.base_url());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(auth, server.url("/f")), 200);
  // Comparing the whole list checks the order as well as the values. The four hits are the opening
  // 401 and three accepted answers.
  EXPECT_EQ(site.counts, (std::vector<std::string>{"00000001", "00000002", "00000003"}));
  EXPECT_EQ(server.hits("/f"), 4u);
}

// Connections that meet the same challenge at once must not restart the count: the server would
// take the repeated counts for replays.
TEST_F(AuthTest, ConcurrentConnectionsNeverReuseACount) {
  HttpServer server;
  DigestSite site;
  server.script("/f", [&](const Request& req) { return site.handle(req); });
  HttpAuth auth(kLogin, server.base_url());
  const std::string url = server.url("/f");
  auto many = [&]() -> boost::asio::awaitable<int> {
    auto executor = co_await boost::asio::this_coro::executor;
    // These live in the coroutine's frame, and the detached fetches point to them, so the frame
    // must not end before `done` is signalled.
    std::atomic<int> ok{0};
    std::atomic<int> left{6};
    core::detail::OneShotEvent done(executor);
    for (int i = 0; i < 6; ++i) {
      boost::asio::co_spawn(executor, count_ok(client_.get(), &auth, url, &ok, &left, &done), boost::asio::detached);
    }
    co_await done.wait();
    co_return ok.load();
  };
  EXPECT_EQ(run_coro(io_, many(), 2), 6);
  // The answers may arrive in any order, so the counts are compared as a set and not as a rising
  // list.
  std::set<std::string> distinct(site.counts.begin(), site.counts.end());
  EXPECT_EQ(distinct.size(), 6u);
}

TEST_F(AuthTest, AStaleNonceIsRenewedOnce) {
  HttpServer server;
  DigestSite site;
  server.script("/f", [&](const Request& req) { return site.handle(req); });
  HttpAuth auth(kLogin, server.base_url());
  ASSERT_EQ(status_of(auth, server.url("/f")), 200);
  // The nonce expires between the challenge and the answer of the next request.
  {
    // The server's handler reads both fields under this mutex.
    std::lock_guard lock(site.mu);
    site.nonce = "nonce-2";
    site.rotate_next = true;
  }
  // The trace: nonce-1 is answered with stale and nonce-2, the answer to nonce-2 meets the
  // rotation and gets nonce-2x, and the answer to that is accepted with its count back at 1. With
  // the two requests of the first fetch this makes five hits.
  EXPECT_EQ(status_of(auth, server.url("/f")), 200);
  EXPECT_EQ(server.hits("/f"), 5u);  // stale, stale again after the renewal, then accepted
  EXPECT_EQ(site.counts.back(), "00000001");
}

TEST_F(AuthTest, TheLoginNeverReachesAnotherHost) {
  HttpServer own;
  // A second loopback address makes the host itself differ, not just the port.
  HttpServer other(HttpServer::Tls::Off, "127.0.0.2");
  for (auto* server : {&own, &other}) {
    server->script("/f", behind_basic_login([](const Request&) { return Response{}; }));
  }
  const std::string elsewhere = other.url("/f");
  own.script("/moved", [&](const Request&) {
    Response r;
    r.status = 302;
    r.headers.emplace_back("Location", elsewhere);
    return r;
  });
  HttpAuth auth(kLogin, own.url("/f"));
  // This has to come first: once the challenge is known the login is sent up front, so a leak to
  // the other host would show in its very first request.
  EXPECT_EQ(status_of(auth, own.url("/f")), 200);    // learns the challenge
  EXPECT_EQ(status_of(auth, elsewhere), 401);        // a mirror on another host
  EXPECT_EQ(status_of(auth, own.url("/moved")), 401);  // a redirect to another host
  for (const auto& req : other.requests("/f")) EXPECT_FALSE(req.header("Authorization"));
  // One request for each of the two fetches, so neither 401 from the other host was answered with
  // a second attempt.
  EXPECT_EQ(other.hits("/f"), 2u);
}

}  // namespace
}  // namespace orvane::test
