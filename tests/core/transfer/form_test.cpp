// Repeating a download form: the exact POST, its Origin, and how the site's answers end up.

#include <gtest/gtest.h>

#include "core/transfer/form.hpp"
#include "tests/core/transfer/fixture.hpp"
#include "tests/support/http_server.hpp"

namespace orvane::test {
namespace {

using core::transfer::FormOpener;
using core::transfer::HttpAuth;
using Request = HttpServer::Request;
using Response = HttpServer::Response;

// The fixture owns what the openers share: the io_context that drives the coroutines and one
// client that each opener made here is given.
class FormTest : public ::testing::Test {
 protected:
  // Every opener built here carries the same body and media type, so tests can compare what the
  // server received with fixed literals. The address goes in twice: once as the form's target and
  // once to `HttpAuth` beside the login.
  std::unique_ptr<FormOpener> opener(const std::string& url, core::HeaderMap headers = {},
                                     std::optional<core::SiteLogin> login = std::nullopt) {
    return std::make_unique<FormOpener>(client_, url, std::move(headers),
                                        core::PostBody{"name=value&x=1", "application/x-www-form-urlencoded"},
                                        std::make_shared<HttpAuth>(std::move(login), url));
  }
  // Takes the opener by reference, so it has to live until the read returns. A temporary, as in
  // `download(*opener(...))`, does, because it lasts to the end of the full expression.
  proto::Result<std::string> download(FormOpener& form) { return read_through(io_, form, std::nullopt); }

  boost::asio::io_context io_;
  core::net::SharedHttpClient client_ = make_client();
};

TEST_F(FormTest, SendsTheStoredFormExactly) {
  HttpServer server;
  // The reply names a binary type on purpose: a 200 with an HTML type would come back as
  // link_expired, as `AnswersTable` shows.
  server.script("/dl", [](const Request&) {
    Response r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body = "file bytes";
    return r;
  });
  auto form = opener(server.url("/dl"));
  auto body = download(*form);
  ASSERT_TRUE(body.has_value()) << body.error().display();
  EXPECT_EQ(*body, "file bytes");
  const auto sent = server.requests("/dl");
  // One request in all: the form is posted without a probe before it and without a repeat.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, "name=value&x=1");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].header("Accept-Encoding"), "identity");
  // No Referer is given, so the Origin falls back to the scheme, host and port of the form's own
  // address.
  EXPECT_EQ(sent[0].header("Origin"), server.base_url());
  // `Expect: 100-continue` would hold the body back for an interim answer, so the header has to be
  // absent.
  EXPECT_FALSE(sent[0].header("Expect"));
}

// Pins the order in which an Origin is chosen: from an absolute Referer, else from the form's
// address, else none. Nothing is sent, so the host names are never looked up.
TEST_F(FormTest, OriginTable) {
  struct Case {
    std::string name;
    core::HeaderMap headers;
    std::string form;
    std::optional<std::string> origin;
  };
  // Path, query and fragment are cut from the Referer, and port 8443 stays. An explicit 443 on
  // https is the default port and is dropped, while 8080 on http is kept. A `data:` address has a
  // scheme but no host to name, so it falls back to the form's address just as a relative Referer
  // does.
  const std::vector<Case> cases = {
      {"referer on another site", {{"Referer", "https://pages.example:8443/p?q#f"}}, "http://files.example/dl",
       "https://pages.example:8443"},
      {"no referer", {}, "https://files.example:443/dl", "https://files.example"},
      {"referer not absolute", {{"Referer", "/relative/page"}}, "http://files.example:8080/dl",
       "http://files.example:8080"},
      {"opaque referer", {{"Referer", "data:text/plain,x"}}, "http://files.example/dl", "http://files.example"},
      {"nothing usable", {{"Referer", "nope"}}, "not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    FormOpener form(client_, c.form, c.headers, core::PostBody{"", "text/plain"},
                    std::make_shared<HttpAuth>(std::nullopt, c.form));
    EXPECT_EQ(form.origin(), c.origin) << c.name;
  }
}

TEST_F(FormTest, AnOriginOfTheDownloadsOwnIsSentAlone) {
  HttpServer server;
  server.script("/dl", [](const Request&) { return Response{}; });
  auto form = opener(server.url("/dl"), {{"Origin", "https://own.example"}});
  ASSERT_TRUE(download(*form).has_value());
  const auto sent = server.requests("/dl");
  ASSERT_EQ(sent.size(), 1u);
  // The count catches a second, derived Origin sent next to the download's own, which a look at
  // the value alone could miss.
  EXPECT_EQ(sent[0].header_count("Origin"), 1u);
  EXPECT_EQ(sent[0].header("Origin"), "https://own.example");
}

// A 200 with an HTML type is a page in place of the file, so it fails in spite of its status. The
// statuses 400, 405, 419 and 422 mean the form was refused; 404 and 500 keep their plain HTTP
// code. The XHTML row shows that letter case and the charset parameter don't matter when the type
// is compared.
TEST_F(FormTest, AnswersTable) {
  struct Case {
    int status;
    std::string content_type;
    std::string code;  // empty: the body is the file
  };
  const std::vector<Case> cases = {
      {200, "application/octet-stream", ""}, {200, "text/html", "link_expired"},
      {200, "APPLICATION/XHTML+XML; charset=utf-8", "link_expired"},
      {419, "text/html", "form_rejected"}, {422, "", "form_rejected"},     {400, "", "form_rejected"},
      {405, "", "form_rejected"},          {404, "", "http_404"},          {500, "", "http_500"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.script("/dl", [&](const Request&) {
      Response r;
      r.status = c.status;
      // An empty type in the table leaves the header out instead of sending it with no value.
      if (!c.content_type.empty()) r.headers.emplace_back("Content-Type", c.content_type);
      r.body = "payload";
      return r;
    });
    auto body = download(*opener(server.url("/dl")));
    if (c.code.empty()) {
      ASSERT_TRUE(body.has_value()) << c.status;
      EXPECT_EQ(*body, "payload");
    } else {
      ASSERT_FALSE(body.has_value()) << c.status << " " << c.content_type;
      EXPECT_EQ(body.error().code(), c.code) << c.status << " " << c.content_type;
    }
  }
  // The status is carried into the message, so the codes that share form_rejected can still be
  // told apart.
  EXPECT_EQ(proto::EngineError::form_rejected(419).display(), "the site refused to repeat the download form (HTTP 419)");
  EXPECT_TRUE(proto::EngineError::status(500).is_transient());
}

// The first POST meets the login challenge and the second carries the login. The stored body must
// therefore survive the first send, and the Origin must be the same both times.
TEST_F(FormTest, ALoginRepeatsTheSameBodyOnce) {
  HttpServer server;
  server.script("/dl", behind_basic_login([](const Request&) {
                  Response r;
                  r.body = "ok";
                  return r;
                }));
  auto form = opener(server.url("/dl"), {}, core::SiteLogin{"u", "p", true});
  ASSERT_TRUE(download(*form).has_value());
  const auto sent = server.requests("/dl");
  // Checked with ASSERT because the next lines index `sent[1]`.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, "name=value&x=1");
  EXPECT_EQ(sent[1].header("Origin"), sent[0].header("Origin"));
}

// A range request fails before anything is sent: the error is range_ignored, yet the server counts
// no hits.
TEST_F(FormTest, RangesAreNeverAsked) {
  HttpServer server;
  server.script("/dl", [](const Request&) { return Response{}; });
  auto form = opener(server.url("/dl"));
  // A coroutine lambda reaches its captures through the closure object, so `ask` has to stay alive
  // until `run_coro` returns. The token sits in the coroutine's frame and so outlasts the awaited
  // call.
  auto ask = [&]() -> boost::asio::awaitable<proto::Result<core::transfer::ByteStreamPtr>> {
    const core::CancellationToken token;
    co_return co_await form->open_range(0, 99, token);
  };
  auto stream = run_coro(io_, ask());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().code(), "range_ignored");
  EXPECT_EQ(server.hits("/dl"), 0u);
  EXPECT_EQ(form->take_retry_after(), std::nullopt);
}

}  // namespace
}  // namespace orvane::test
