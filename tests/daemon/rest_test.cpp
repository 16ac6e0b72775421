// The REST listener's pure parts: the guard, the readers of queries and bodies, the router's
// decisions, and the API description against the routes that are really served.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "core/rpc/dispatch.hpp"
#include "daemon/rest/extract.hpp"
#include "daemon/rest/guard.hpp"
#include "daemon/rest/openapi.hpp"
#include "daemon/rest/resources.hpp"
#include "daemon/rest/rest_task.hpp"
#include "daemon/rest/router.hpp"

namespace orvane::daemon::rest {
namespace {

using http::verb;

const std::string kToken = "0123456789abcdef";

// Builds an HTTP/1.1 request, which the library writes as version 11. Fields go in with insert,
// which keeps a repeated name as a second field where set would replace the first.
Request request(verb method, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  Request r{method, target, 11};
  for (auto& [name, value] : headers) r.insert(name, value);
  return r;
}

// One request and the refusal it must meet. The reason is compared with error.reason in the JSON
// body, and it stays empty for a request that passes.
struct GuardCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;  // 0: passes
  std::string reason;
};

// A request that fails several checks is refused for the first of them: Origin "null" with Host
// "evil" and no token gives 403 origin_forbidden, neither bad_host nor 401. The rows with a bad
// Host carry the right token, so their 403 can come from the Host check alone.
TEST(RestGuard, RefusesInOrderOriginHostToken) {
  const auto access = make_access(6800, kToken);
  const std::string bearer = "Bearer " + kToken;
  // The Host has to match a permitted name and port exactly, so capitals, a trailing dot or port
  // 06800 are refused although a lenient parser would take them for the same address. The token
  // may come from Authorization or from a subprotocol entry. A Bearer header settles the matter
  // even when it is wrong, while another scheme such as Basic leaves the subprotocol to decide.
  const std::vector<GuardCase> cases = {
      {"right token, 127.0.0.1", {{"Host", "127.0.0.1:6800"}, {"Authorization", bearer}}, 0, ""},
      {"right token, localhost", {{"Host", "localhost:6800"}, {"Authorization", bearer}}, 0, ""},
      {"Origin first, whatever else", {{"Origin", "null"}, {"Host", "evil"}}, 403, "origin_forbidden"},
      {"empty Origin", {{"Origin", ""}, {"Host", "127.0.0.1:6800"}, {"Authorization", bearer}}, 403,
       "origin_forbidden"},
      {"Host in capitals", {{"Host", "LOCALHOST:6800"}, {"Authorization", bearer}}, 403, "bad_host"},
      {"Host without port", {{"Host", "localhost"}, {"Authorization", bearer}}, 403, "bad_host"},
      {"Host with leading zero", {{"Host", "127.0.0.1:06800"}, {"Authorization", bearer}}, 403, "bad_host"},
      {"IPv6 Host", {{"Host", "[::1]:6800"}, {"Authorization", bearer}}, 403, "bad_host"},
      {"trailing dot", {{"Host", "localhost.:6800"}, {"Authorization", bearer}}, 403, "bad_host"},
      {"no Host", {{"Authorization", bearer}}, 403, "bad_host"},
      {"Host with a byte over 126", {{"Host", "127.0.0.1:6800\x80"}, {"Authorization", bearer}}, 403, "bad_host"},
      {"other port", {{"Host", "127.0.0.1:6801"}, {"Authorization", bearer}}, 403, "bad_host"},
      {"no token", {{"Host", "127.0.0.1:6800"}}, 401, "unauthorized"},
      {"lower-case scheme", {{"Host", "127.0.0.1:6800"}, {"Authorization", "bearer " + kToken}}, 401, "unauthorized"},
      {"two spaces", {{"Host", "127.0.0.1:6800"}, {"Authorization", "Bearer  " + kToken}}, 401, "unauthorized"},
      {"prefix of the token", {{"Host", "127.0.0.1:6800"}, {"Authorization", bearer.substr(0, bearer.size() - 1)}},
       401, "unauthorized"},
      {"token and more", {{"Host", "127.0.0.1:6800"}, {"Authorization", bearer + "0"}}, 401, "unauthorized"},
      {"subprotocol alone", {{"Host", "127.0.0.1:6800"}, {"Sec-WebSocket-Protocol", "  bearer." + kToken + " "}}, 0,
       ""},
      {"subprotocol after another",
       {{"Host", "127.0.0.1:6800"}, {"Sec-WebSocket-Protocol", "chat, bearer." + kToken}}, 0, ""},
      {"subprotocol in capitals", {{"Host", "127.0.0.1:6800"}, {"Sec-WebSocket-Protocol", "Bearer." + kToken}}, 401,
       "unauthorized"},
      {"other scheme falls back to the subprotocol",
       {{"Host", "127.0.0.1:6800"}, {"Authorization", "Basic eA=="}, {"Sec-WebSocket-Protocol", "bearer." + kToken}},
       0, ""},
      {"wrong Bearer decides over a right subprotocol",
       {{"Host", "127.0.0.1:6800"}, {"Authorization", "Bearer x"}, {"Sec-WebSocket-Protocol", "bearer." + kToken}},
       401, "unauthorized"},
  };
  for (const auto& c : cases) {
    const auto refusal = authorize_request(access, request(verb::get, "/api/v1/queues", c.headers));
    // An empty result from the guard means the request may go on; otherwise it holds the finished
    // response.
    if (c.status == 0) {
      EXPECT_FALSE(refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_EQ(static_cast<int>(refusal->result()), c.status) << c.name;
    EXPECT_EQ(json::parse(refusal->body()).value()["error"]["reason"], c.reason) << c.name;
    // Comparing the two truth values checks both directions: a 401 must carry WWW-Authenticate and
    // a 403 must not.
    EXPECT_EQ(refusal->find(http::field::www_authenticate) != refusal->end(), c.status == 401) << c.name;
  }
}

// An empty credential would equal an empty configured token in a plain comparison, which would
// open the API to a client that sends nothing. A missing token therefore has to refuse before or
// apart from that comparison, and it gives the same answer as a wrong one.
TEST(RestGuard, EmptyConfiguredTokenRefusesEverything) {
  const auto access = make_access(6800, "");
  for (const std::string& auth : {std::string("Bearer "), std::string("Bearer x")}) {
    auto refusal = authorize_request(access, request(verb::get, "/", {{"Host", "127.0.0.1:6800"}, {"Authorization", auth}}));
    ASSERT_TRUE(refusal);
    // The body is compared as text, which fixes the member order and the code as well as the
    // reason.
    EXPECT_EQ(refusal->body(), R"({"error":{"code":-32000,"message":"missing or wrong token","reason":"unauthorized"}})");
    EXPECT_EQ(refusal->at(http::field::content_type), "application/json");
  }
}

// The search returns the first entry that begins with "bearer.", prefix included and surrounding
// blanks removed. From "chat,  bearer.abc" and a tab it gives "bearer.abc". An entry with nothing
// after the dot still counts as the first, so "bearer., bearer.x" gives "bearer." and the later
// one is not tried.
TEST(RestGuard, SubprotocolEntry) {
  struct Case {
    std::string header;
    std::optional<std::string> entry;
  };
  const std::vector<Case> cases = {
      {"bearer.abc", "bearer.abc"},
      {"chat,  bearer.abc\t", "bearer.abc"},
      {"bearer.one, bearer.two", "bearer.one"},
      {"bearer., bearer.x", "bearer."},
      {"bearer", std::nullopt},
      {"chat, superchat", std::nullopt},
      {"Bearer.abc", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = request(verb::get, "/", {{"Sec-WebSocket-Protocol", c.header}});
    auto got = bearer_from_subprotocol(r);
    // The result is copied into an optional string so that a found entry and an absent one are
    // checked by the same comparison.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.entry) << c.header;
  }
  EXPECT_FALSE(bearer_from_subprotocol(request(verb::get, "/", {})));
}

// The handler's max-age=60 must be gone and not merely joined by a second field: the count of 1
// catches an insert where a replacement is needed.
TEST(RestGuard, SecurityHeadersReplaceTheHandlersOwn) {
  Response r = empty_response(http::status::ok);
  r.set(http::field::cache_control, "max-age=60");
  add_security_headers(r);
  EXPECT_EQ(r.at(http::field::cache_control), "no-store");
  EXPECT_EQ(r.count(http::field::cache_control), 1u);
  EXPECT_EQ(r.at("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.at("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.at("Referrer-Policy"), "no-referrer");
}

// A readable query always becomes an object with the same six members, with null for those the
// query leaves out. An unreadable one becomes a finished 400 response.
TEST(RestReaders, ListQuery) {
  struct Case {
    std::string query;
    std::string params;  // compact JSON; empty: refused
  };
  // The state value is split at commas and empty pieces are kept, so "a,,b," gives four strings
  // and "state=" gives one empty string, not an empty list. Unknown names are ignored even when
  // repeated, but a second state is refused. A limit may reach 4294967295, the largest 32-bit
  // unsigned value, and one more is refused; a category of 9223372036854775808 is one above the
  // largest signed 64-bit value. "limit=+1" fails because the plus is read as a space, leaving "
  // 1".
  const std::vector<Case> cases = {
      {"", R"({"category":null,"limit":null,"offset":null,"queue":null,"search":null,"states":null})"},
      {"state=downloading,paused&limit=10",
       R"({"category":null,"limit":10,"offset":null,"queue":null,"search":null,"states":["downloading","paused"]})"},
      {"state=a,%20b", R"({"category":null,"limit":null,"offset":null,"queue":null,"search":null,"states":["a"," b"]})"},
      {"state=a,,b,", R"({"category":null,"limit":null,"offset":null,"queue":null,"search":null,"states":["a","","b",""]})"},
      {"state=", R"({"category":null,"limit":null,"offset":null,"queue":null,"search":null,"states":[""]})"},
      {"search=two+words%21&other=1&other=2",
       R"({"category":null,"limit":null,"offset":null,"queue":null,"search":"two words!","states":null})"},
      // A plus sign travels as %2B: a bare "+" is a space in a query.
      {"category=-3&queue=%2B4&offset=%2B0",
       R"({"category":-3,"limit":null,"offset":0,"queue":4,"search":null,"states":null})"},
      {"limit=4294967295", R"({"category":null,"limit":4294967295,"offset":null,"queue":null,"search":null,"states":null})"},
      {"limit=-1", ""},
      {"limit=4294967296", ""},
      {"limit=", ""},
      {"limit=%2B", ""},
      {"limit=%2B-1", ""},
      {"limit=+1", ""},
      {"limit=1x", ""},
      {"category=abc", ""},
      {"category=9223372036854775808", ""},
      {"offset=-0", ""},
      {"state=a&state=b", ""},
  };
  for (const auto& c : cases) {
    auto got = list_params_from_query(c.query);
    if (c.params.empty()) {
      // On failure the message shows what was wrongly accepted; reading *got is valid there
      // because the assertion fails just when a value is present.
      ASSERT_FALSE(got) << c.query << " gave " << json::dump(*got);
      EXPECT_EQ(got.error().result(), http::status::bad_request) << c.query;
      EXPECT_TRUE(got.error().body().starts_with("Failed to deserialize query string: ")) << got.error().body();
    } else {
      ASSERT_TRUE(got) << c.query << ": " << got.error().body();
      // Comparing the dumped text also pins the types: a number returned as a string would show
      // its quotes.
      EXPECT_EQ(json::dump(*got), c.params) << c.query;
    }
  }
}

// Without the parameter files are kept, as false is the default. Because the flag leads to
// deletion, nothing but the exact words true and false is read, and a repeated parameter is
// refused even when both values agree.
TEST(RestReaders, DeleteQuery) {
  struct Case {
    std::string query;
    std::optional<bool> flag;  // none: refused
  };
  const std::vector<Case> cases = {
      {"", false},      {"delete_files=true", true}, {"delete_files=false", false}, {"x=1&delete_files=true", true},
      {"delete_files=1", std::nullopt}, {"delete_files=True", std::nullopt}, {"delete_files=yes", std::nullopt},
      {"delete_files=true&delete_files=true", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = delete_files_from_query(c.query);
    // Three outcomes have to stay apart: true, false and refused. The optional keeps a refusal
    // from passing as false.
    EXPECT_EQ(got ? std::optional<bool>(*got) : std::nullopt, c.flag) << c.query;
  }
}

// The content type is judged before the body, so "{}" under text/plain gives 415 although it would
// parse. Then 400 is for text that is not JSON, including an empty body and the byte 0xff, which
// is not UTF-8. The number 1e999 is well formed but exceeds the range of a double, and that gives
// 422.
TEST(RestReaders, JsonBody) {
  struct Case {
    std::optional<std::string> type;
    std::string body;
    int status;  // 0: read
    std::string begins;
  };
  const std::vector<Case> cases = {
      {"application/json", R"({"a":1})", 0, ""},
      {"application/json; charset=utf-8", "[1]", 0, ""},
      {"Application/JSON", "1", 0, ""},
      {"application/problem+json", "{}", 0, ""},
      {std::nullopt, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "{\"a\":\"\xff\"}", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "[1e999]", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // With no type the field is left out altogether, which is a different request from one with an
    // empty Content-Type.
    if (c.type) headers.emplace_back("Content-Type", *c.type);
    auto r = request(verb::post, "/", headers);
    r.body() = c.body;
    auto got = json_body(r);
    if (c.status == 0) {
      EXPECT_TRUE(got) << c.body;
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(static_cast<int>(got.error().result()), c.status) << c.body;
    EXPECT_TRUE(got.error().body().starts_with(c.begins)) << got.error().body();
    // These refusals are plain text, unlike those of the guard, which are JSON.
    EXPECT_EQ(got.error().at(http::field::content_type), "text/plain; charset=utf-8");
  }
}

// Decodes a segment that has already been cut from the path, so %2F can become a slash without
// adding a segment. A percent sign with no hex digits behind it stays as it is, as in "100%".
// Bytes that do not form UTF-8 after decoding, such as %FF, are refused.
TEST(RestReaders, PathSegment) {
  EXPECT_EQ(path_text("a%2Fb%20c").value(), "a/b c");
  EXPECT_EQ(path_text("caf%C3%A9").value(), "caf\xc3\xa9");
  EXPECT_EQ(path_text("100%").value(), "100%");
  ASSERT_FALSE(path_text("%FF"));
  EXPECT_TRUE(path_text("%FF").error().body().starts_with("Invalid URL: "));
}

// Routes added with the access object are guarded and those added without it are open. The
// handlers are just there to be chosen, and none is run. Each coroutine reads text through its
// lambda's closure, so a handler that is run must outlive the coroutine it started.
Router test_router(const Access& access) {
  Router router;
  auto answer = [](std::string text) {
    return [text](RouteRequest&) -> boost::asio::awaitable<Reply> { co_return Reply{text_response(http::status::ok, text), {}}; };
  };
  router.add(verb::get, "/api/v1/things", answer("list"), access);
  router.add(verb::post, "/api/v1/things", answer("add"), access);
  router.add(verb::get, "/api/v1/things/:id/parts", answer("parts"), access);
  router.add(verb::post, "/open", answer("open"));
  router.add(verb::options, "/open", answer("preflight"));
  return router;
}

// The router decides in the order path, guard, method. An unknown path gives 404 even without a
// token; DELETE on a known guarded path gives 401 without a token and 405 with one, so the
// permitted methods are not told to a caller without a token.
TEST(RestRouter, Decisions) {
  const auto access = make_access(6800, kToken);
  const auto router = test_router(access);
  const std::vector<std::pair<std::string, std::string>> ok{{"Host", "127.0.0.1:6800"},
                                                             {"Authorization", "Bearer " + kToken}};
  const std::vector<std::pair<std::string, std::string>> host_only{{"Host", "127.0.0.1:6800"}};
  struct Case {
    std::string name;
    verb method;
    std::string target;
    bool authorised;
    int status;  // 0: a handler
    std::string allow = "";
  };
  // HEAD is served by a GET handler and is therefore listed in Allow beside GET. Where a path has
  // no GET, as with /open, HEAD is refused and left out of the list. A parameter segment may be
  // empty, so "things//parts" matches, but a trailing slash makes another path.
  const std::vector<Case> cases = {
      {"GET route", verb::get, "/api/v1/things", true, 0},
      {"query kept apart", verb::get, "/api/v1/things?state=a", true, 0},
      {"HEAD goes to GET", verb::head, "/api/v1/things", true, 0},
      {"parameter segment", verb::get, "/api/v1/things/x/parts", true, 0},
      {"empty parameter segment", verb::get, "/api/v1/things//parts", true, 0},
      {"unknown path, no guard", verb::get, "/api/v1/nothing", false, 404},
      {"trailing slash", verb::get, "/api/v1/things/", true, 404},
      {"no leading slash", verb::get, "api/v1/things", true, 404},
      {"guard before the method check", verb::delete_, "/api/v1/things", false, 401},
      {"wrong method", verb::delete_, "/api/v1/things", true, 405, "GET,HEAD,POST"},
      {"HEAD where no GET", verb::head, "/open", false, 405, "POST,OPTIONS"},
      {"open route without a token", verb::post, "/open", false, 0},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, c.target, c.authorised ? ok : host_only);
    auto d = router.decide(r);
    if (c.status == 0) {
      // A decision holds either a handler to run or an answer to send; a handler with an answer
      // beside it would be ambiguous.
      EXPECT_TRUE(d.handler && !d.answer) << c.name;
      continue;
    }
    ASSERT_TRUE(d.answer) << c.name;
    EXPECT_EQ(static_cast<int>(d.answer->result()), c.status) << c.name;
    if (c.status == 404) { EXPECT_EQ(d.answer->body(), "") << c.name; }
    if (!c.allow.empty()) { EXPECT_EQ(d.answer->at(http::field::allow), c.allow) << c.name; }
  }
  const auto r = request(verb::get, "/api/v1/things/a%20b/parts?x=1", ok);
  auto d = router.decide(r);
  // Parameters stay percent-encoded here, as "a%20b" shows, and decoding is left to path_text. The
  // query comes without its question mark.
  ASSERT_EQ(d.params.size(), 1u);
  EXPECT_EQ(d.params[0], "a%20b");
  EXPECT_EQ(d.query, "x=1");
}

TEST(RestStatus, MethodErrorsMapOntoStatuses) {
  struct Case {
    proto::RpcError error;
    http::status status;
  };
  // For code -32000 the reason chooses the status: not_found gives 404, invalid gives 400 and
  // another reason such as disk gives 500. Without a reason the code decides: -32602 gives 400,
  // while -32601 gives 500 because a route that leads to an unknown method is the server's
  // mistake, not the client's.
  const std::vector<Case> cases = {
      {{-32000, "not found: x", "not_found"}, http::status::not_found},
      {{-32000, "bad", "invalid"}, http::status::bad_request},
      {{-32602, "missing field", std::nullopt}, http::status::bad_request},
      {{-32000, "disk: full", "disk"}, http::status::internal_server_error},
      {{-32601, "unknown method: x", std::nullopt}, http::status::internal_server_error},
  };
  for (const auto& c : cases) EXPECT_EQ(rest_status_of(c.error), c.status) << c.error.message;
}

// OpenAPI path → our pattern: "{id}" is one ":id" segment.
std::string route_pattern(std::string path) {
  // The 4 is the length of "{id}", and the first occurrence alone is replaced: "/a/{id}/b" becomes
  // "/api/v1/a/:id/b".
  if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, ":id");
  return "/api/v1" + path;
}

// Both sides are reduced to sets of pattern and upper-case method. Their equality fails for a
// route nobody described as well as for a description nobody serves.
TEST(RestOpenApi, DescribesExactlyTheServedRoutes) {
  auto doc = json::parse(kOpenApiDocument);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_TRUE(kOpenApiDocument.ends_with("}\n"));
  EXPECT_EQ((*doc)["openapi"], "3.1.0");
  EXPECT_EQ((*doc)["servers"][0]["url"], "http://127.0.0.1:6800/api/v1");

  // The null manager is enough because the routes are listed here and no handler is called.
  const auto router = build_rest_router(nullptr, 6800, kToken, {});
  std::set<std::pair<std::string, std::string>> served;
  for (const auto& [pattern, method] : router->routes()) {
    // The aria2-compatible endpoint is not part of the REST API.
    if (pattern == "/jsonrpc") continue;
    // The library's own string view is not a std::string_view, so the name is copied through its
    // pointer and length.
    const auto name = http::to_string(method);
    served.emplace(pattern, std::string(name.data(), name.size()));
  }
  std::set<std::pair<std::string, std::string>> described;
  for (const auto& [path, item] : (*doc)["paths"].items()) {
    for (const auto& [method, operation] : item.items()) {
      // A path item may hold parameters shared by its operations under this key, which is not a
      // method.
      if (method == "parameters") continue;
      std::string upper = method;
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which a plain char can have.
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      described.emplace(route_pattern(path), upper);
    }
  }
  EXPECT_EQ(served, described);
}

// What the document must say of an operation for the way its method's row reads the request.
struct ParamsCase {
  // The key of the row: the way a table row says its parameters are read.
  core::RestParams params;
  bool id_in_path;
  bool body;
  std::vector<std::string> query;  // the query parameters it describes
  std::string success;             // the status it answers on success
};

// Gives the spelling used for the keys built from the document. The switch has no default, so a
// compiler can warn when a new enumerator lacks a case; the "?" would match no described route.
std::string upper_verb(core::RestVerb v) {
  switch (v) {
    case core::RestVerb::Get: return "GET";
    case core::RestVerb::Post: return "POST";
    case core::RestVerb::Patch: return "PATCH";
    case core::RestVerb::Delete: return "DELETE";
  }
  return "?";
}

// The method table and the served document, read from both sides: each row's route is described
// under its method's name, each described operation that names a method is that method's row's
// route, and what the row reads from a request is what the document asks for.
TEST(RestOpenApi, TheMethodTableAndTheDocumentNameTheSameRoutes) {
  auto doc = json::parse(kOpenApiDocument);
  ASSERT_TRUE(doc) << doc.error().message;
  const auto names = core::method_names();
  // A summary is expected to begin with the method's name. With no space in it, find gives npos
  // and the whole text is returned.
  auto first_word = [](const std::string& text) { return text.substr(0, text.find(' ')); };

  // (pattern, verb) -> method, from each side.
  std::map<std::pair<std::string, std::string>, std::string> described;
  std::set<std::string> unnamed;  // operations of the listener itself
  for (const auto& [path, item] : (*doc)["paths"].items()) {
    for (const auto& [method, operation] : item.items()) {
      if (method == "parameters") continue;
      std::string upper = method;
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const auto name = first_word(operation.value("summary", ""));
      // A summary that does not begin with a known method puts the operation among the unnamed
      // ones. That set is compared below with two fixed entries, so a misspelt method name shows
      // up there too.
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        unnamed.insert(upper + " " + path);
        continue;
      }
      described.emplace(std::pair{route_pattern(path), upper}, name);
    }
  }
  std::map<std::pair<std::string, std::string>, std::string> tabled;
  for (const auto& row : core::method_table()) {
    // A method without a route is not offered over REST and has nothing to compare.
    if (!row.rest) continue;
    EXPECT_TRUE(row.handler != nullptr) << row.name << " has a route but no operation";
    // The emplace reports false when the pattern and verb are already taken, which reveals two
    // methods on one route; without the check the second would silently be lost.
    EXPECT_TRUE(tabled.emplace(std::pair{std::string(row.rest->pattern), upper_verb(row.rest->verb)},
                               std::string(row.name)).second)
        << row.name << " shares its route";
  }
  EXPECT_EQ(tabled, described);
  EXPECT_EQ(unnamed, (std::set<std::string>{"GET /events", "GET /openapi.json"}));

  // Ties each way of reading parameters to what a client must be told. IdsAndDeleteFiles, for
  // example, needs an id in the path, no body and the query parameter delete_files. The query
  // names are compared as a list, so their order in the document counts.
  const std::vector<ParamsCase> cases = {
      {core::RestParams::ListQuery, false, false, {"state", "category", "queue", "search", "offset", "limit"}, "200"},
      {core::RestParams::Created, false, true, {}, "201"},
      {core::RestParams::Id, true, false, {}, "200"},
      {core::RestParams::BodyWithId, true, true, {}, "200"},
      {core::RestParams::Ids, true, false, {}, "200"},
      {core::RestParams::IdsAndDeleteFiles, true, false, {"delete_files"}, "200"},
      {core::RestParams::None, false, false, {}, "200"},
  };
  for (const auto& row : core::method_table()) {
    if (!row.rest) continue;
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const ParamsCase& x) { return x.params == row.rest->params; });
    // A new kind of parameters without a row above stops the test here, before c is dereferenced.
    ASSERT_NE(c, cases.end()) << row.name;
    // Undoes route_pattern: the prefix is cut off and ":id" turned back into "{id}", which gives
    // the document's own key.
    std::string path(row.rest->pattern.substr(std::string_view("/api/v1").size()));
    if (auto at = path.find(":id"); at != std::string::npos) path.replace(at, 3, "{id}");
    // Not const: a route the document lacks reads as an empty operation, already failed above.
    auto& item = (*doc)["paths"][path];
    std::string lower = upper_verb(row.rest->verb);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto& operation = item[lower];
    // The id is described once at the path item, so shared parameters must be present exactly
    // where the path contains an id.
    EXPECT_EQ(item.contains("parameters"), c->id_in_path) << row.name;
    EXPECT_EQ(path.find("{id}") != std::string::npos, c->id_in_path) << row.name;
    EXPECT_EQ(operation.contains("requestBody"), c->body) << row.name;
    std::vector<std::string> query;
    // The empty array as default lets an operation without parameters give an empty list. Entries
    // that are not query parameters are passed over.
    for (const auto& parameter : operation.value("parameters", json::Value::array())) {
      if (parameter.value("in", "") == "query") query.push_back(parameter.value("name", ""));
    }
    EXPECT_EQ(query, c->query) << row.name;
    EXPECT_TRUE(operation.value("responses", json::Value::object()).contains(c->success)) << row.name;
  }
}

// Parses with the ordered type, since the order of members is what is being checked here.
TEST(RestOpenApi, MembersStandInTheirOrder) {
  auto doc = json::Ordered::parse(kOpenApiDocument);
  std::vector<std::string> top;
  for (const auto& [key, value] : doc.items()) top.push_back(key);
  EXPECT_EQ(top, (std::vector<std::string>{"openapi", "info", "servers", "security", "paths", "components"}));
  std::vector<std::string> schemas;
  for (const auto& [key, value] : doc["components"]["schemas"].items()) schemas.push_back(key);
  EXPECT_EQ(schemas,
            (std::vector<std::string>{"State", "Kind", "AddParams", "UpdateParams", "Download", "ListResult", "Queue"}));
  // The sizes make a kind or state added to or dropped from the document fail here, so that the
  // change is a deliberate one.
  EXPECT_EQ(doc["components"]["schemas"]["Kind"]["enum"].size(), 6u);
  EXPECT_EQ(doc["components"]["schemas"]["State"]["enum"].size(), 11u);
}

}  // namespace
}  // namespace orvane::daemon::rest
