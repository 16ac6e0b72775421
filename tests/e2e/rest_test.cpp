// The REST listener of a real engine, driven with curl and Python's http.client: the token made on
// enabling, the guard's refusals, the router's answers, the readers' plain-text refusals, the
// listener's moves and its end, and every resource doing what its socket method does.

#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "tests/e2e/rest_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// The cases below compare whole bodies, so wording, key order and spacing all count. A missing and
// a wrong token get the same text, and the answer does not tell which it was.
constexpr std::string_view kUnauthorized =
    R"({"error":{"code":-32000,"message":"missing or wrong token","reason":"unauthorized"}})";
// `<port>` is literal text in the answer; the server does not fill in its own port there.
constexpr std::string_view kBadHost =
    R"({"error":{"code":-32000,"message":"Host must be 127.0.0.1:<port> or localhost:<port>","reason":"bad_host"}})";
constexpr std::string_view kOriginForbidden =
    R"({"error":{"code":-32000,"message":"requests from web pages are not allowed","reason":"origin_forbidden"}})";

// Called for every case of the table, so refusals and empty 404 answers must carry these headers
// just as successes do. `what` names the request in a failure message.
void expect_security_headers(const HttpAnswer& a, const std::string& what) {
  EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(a.header("cache-control"), "no-store") << what;
  EXPECT_EQ(a.header("x-frame-options"), "DENY") << what;
  EXPECT_EQ(a.header("referrer-policy"), "no-referrer") << what;
}

class Rest : public RestEngine {};

TEST_F(Rest, EnablingMakesATokenThatIsNeverLogged) {
  const std::string token = enable_api(free_loopback_port());
  // The ASSERT stops the test early, because the checks below mean little for an empty token:
  // searching the output for an empty string matches at position 0.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  // Looks for the whole token in the output collected so far, whichever line it might stand on.
  EXPECT_EQ(engine_->output().find(token), std::string::npos);
  // With its default arguments `curl` sends the token, so a 200 shows that the one just made is
  // accepted.
  EXPECT_EQ(curl("GET", "/api/v1/queues").status, 200);
}

// One engine answers the whole table, and each case is a single curl run. Most cases only read or
// are refused, so they leave nothing behind for later ones.
TEST_F(Rest, GuardRouterAndReadersAnswerExactly) {
  const int port = free_loopback_port();
  enable_api(port);
  const std::string p = std::to_string(port);
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::string> args;
    // Whether `curl` adds the right token. Cases with false may still bring credentials of their
    // own in `args`.
    bool token;
    int status;
    std::string body;  // exact, or the beginning when `prefix`
    bool prefix = false;
  };
  // A body over the 2 MiB limit, sent without waiting for leave.
  const fs::path over = box_.root() / "over.json";
  // The description alone is 3 << 20 = 3,145,728 bytes against a limit of 2,097,152. The stream is
  // a temporary, so the file is flushed and closed at the end of this statement, before curl reads
  // it.
  std::ofstream(over) << R"({"url":"http://127.0.0.1:1/x","description":")" << std::string(3 << 20, 'd') << R"("})";
  // An `Expect:` header without a value makes curl leave that header out, so it sends the body at
  // once. `--data-binary @file` passes the bytes unchanged.
  const std::vector<std::string> over_args = {"-H", "Content-Type: application/json", "-H", "Expect:",
                                              "--data-binary", "@" + over.string()};
  // Built after `enable_api`, since many entries paste in `token_` and the port. Pairs of cases
  // fix the order of checks: the oversized body gets 401 without the token and 413 with it, and
  // DELETE on the queues gets 401 before 405. An unknown path answers 404 even without a token.
  // Numeric cases sit just past a bound: 4294967296 is 2^32, one more than 32 unsigned bits hold,
  // and 1e999 exceeds the largest double, about 1.8e308.
  const std::vector<Case> cases = {
      {"no token", "GET", "/api/v1/queues", {}, false, 401, std::string(kUnauthorized)},
      {"over the body limit without a token", "POST", "/api/v1/downloads", over_args, false, 401,
       std::string(kUnauthorized)},
      {"over the body limit with a wrong token", "POST", "/api/v1/downloads",
       [&] {
         // Works on a copy, so the shared arguments stay free of the wrong token for the next
         // case, which sends the right one.
         auto args = over_args;
         args.insert(args.end(), {"-H", "Authorization: Bearer nope"});
         return args;
       }(),
       false, 401, std::string(kUnauthorized)},
      {"over the body limit with the token", "POST", "/api/v1/downloads", over_args, true, 413,
       "Failed to buffer the request body: ", true},
      {"wrong token", "GET", "/api/v1/queues", {"-H", "Authorization: Bearer nope"}, false, 401,
       std::string(kUnauthorized)},
      {"lower-case scheme", "GET", "/api/v1/queues", {"-H", "Authorization: bearer " + token_}, false, 401,
       std::string(kUnauthorized)},
      {"two spaces", "GET", "/api/v1/queues", {"-H", "Authorization: Bearer  " + token_}, false, 401,
       std::string(kUnauthorized)},
      {"token prefix", "GET", "/api/v1/queues", {"-H", "Authorization: Bearer " + token_.substr(0, 63)}, false, 401,
       std::string(kUnauthorized)},
      {"subprotocol entry", "GET", "/api/v1/queues", {"-H", "Sec-WebSocket-Protocol: chat, bearer." + token_}, false,
       200, "[", true},
      {"wrong Bearer beats a right subprotocol", "GET", "/api/v1/queues",
       {"-H", "Authorization: Bearer nope", "-H", "Sec-WebSocket-Protocol: bearer." + token_}, false, 401,
       std::string(kUnauthorized)},
      {"Origin with a right token", "GET", "/api/v1/queues", {"-H", "Origin: http://127.0.0.1:" + p}, true, 403,
       std::string(kOriginForbidden)},
      {"empty Origin", "GET", "/api/v1/queues", {"-H", "Origin;"}, true, 403, std::string(kOriginForbidden)},
      {"localhost passes", "GET", "/api/v1/queues", {"-H", "Host: localhost:" + p}, true, 200, "[", true},
      {"Host in capitals", "GET", "/api/v1/queues", {"-H", "Host: LOCALHOST:" + p}, true, 403, std::string(kBadHost)},
      {"Host without port", "GET", "/api/v1/queues", {"-H", "Host: 127.0.0.1"}, true, 403, std::string(kBadHost)},
      {"Host with a leading zero", "GET", "/api/v1/queues", {"-H", "Host: 127.0.0.1:0" + p}, true, 403,
       std::string(kBadHost)},
      {"IPv6 Host", "GET", "/api/v1/queues", {"-H", "Host: [::1]:" + p}, true, 403, std::string(kBadHost)},
      {"no Host", "GET", "/api/v1/queues", {"-H", "Host:"}, true, 403, std::string(kBadHost)},
      {"rebinding name", "GET", "/api/v1/queues", {"-H", "Host: evil.test:" + p}, true, 403, std::string(kBadHost)},
      {"unknown path without token", "GET", "/nothing/here", {}, false, 404, ""},
      {"trailing slash", "GET", "/api/v1/queues/", {}, true, 404, ""},
      {"guard before the method", "DELETE", "/api/v1/queues", {}, false, 401, std::string(kUnauthorized)},
      {"wrong method", "DELETE", "/api/v1/queues", {}, true, 405, ""},
      {"wrong method on a sub-resource", "GET", "/api/v1/downloads/x/pause", {}, true, 405, ""},
      {"no JSON type", "POST", "/api/v1/downloads", {"--data-binary", "{}"}, true, 415,
       "Expected request with `Content-Type: application/json`"},
      {"malformed JSON", "POST", "/api/v1/downloads", json_args("{"), true, 400,
       "Failed to parse the request body as JSON: ", true},
      {"number no float holds", "POST", "/api/v1/downloads", json_args(R"({"url":"http://x.test/","connections":1e999})"),
       true, 422, "Failed to deserialize the JSON body into the target type: ", true},
      {"PATCH with an array", "PATCH", "/api/v1/downloads/x", json_args("[1]"), true, 400,
       R"({"error":{"code":-32000,"message":"the body must be a JSON object","reason":"invalid"}})"},
      {"limit below zero", "GET", "/api/v1/downloads?limit=-1", {}, true, 400, "Failed to deserialize query string: ",
       true},
      {"limit over 32 bits", "GET", "/api/v1/downloads?limit=4294967296", {}, true, 400,
       "Failed to deserialize query string: ", true},
      {"category not a number", "GET", "/api/v1/downloads?category=abc", {}, true, 400,
       "Failed to deserialize query string: ", true},
      {"delete_files=1", "DELETE", "/api/v1/downloads/x?delete_files=1", {}, true, 400,
       "Failed to deserialize query string: ", true},
      {"unknown id", "GET", "/api/v1/downloads/01900000-0000-7000-8000-000000000000", {}, true, 404, "{\"error\":",
       true},
      {"path id not UTF-8", "GET", "/api/v1/downloads/%FF", {}, true, 400, "Invalid URL: ", true},
  };
  for (const auto& c : cases) {
    const auto a = curl(c.method, c.path, c.args, c.token);
    EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.body;
    // Prefix cases leave the rest of the body open, such as the details after the colon of a parse
    // error or the contents of a list.
    if (c.prefix) {
      EXPECT_TRUE(a.body.starts_with(c.body)) << c.name << ": " << a.body;
    } else {
      // An empty expected body is an exact demand too: the 404 and 405 cases of the router must
      // send no body at all.
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    // Compares two truth values, so it checks both ways: the header must be there on a 401 and
    // must be missing on every other status.
    EXPECT_EQ(a.header("www-authenticate").has_value(), c.status == 401) << c.name;
    // Only the presence of the header is checked here; its exact value is checked for two paths
    // after the loop.
    if (c.status == 405) { EXPECT_TRUE(a.header("allow").has_value()) << c.name; }
    expect_security_headers(a, c.name);
  }
  // curl asks leave to send a large body first; without the server's go-ahead it would wait past
  // its own time limit.
  const fs::path large = box_.root() / "large.json";
  // 1536 * 1024 = 1,572,864 bytes of description stay under the 2 MiB limit even with the JSON
  // around them, so size is no ground for refusal.
  std::ofstream(large) << R"({"url":"http://127.0.0.1:1/x","description":")" << std::string(1536 * 1024, 'd') << R"("})";
  // By default curl waits only about a second for the go-ahead and then sends the body anyway,
  // which would hide a server that never gives it. With 30 seconds that fallback comes too late.
  const auto big = curl("POST", "/api/v1/downloads", {"-H", "Content-Type: application/json", "-H",
                                                      "Expect: 100-continue", "--expect100-timeout", "30",
                                                      "--data-binary", "@" + large.string()});
  // The answer is 201 although the URL points to port 1: adding a download does not wait for its
  // transfer.
  EXPECT_EQ(big.status, 201) << big.body;
  EXPECT_EQ(curl("DELETE", "/api/v1/queues").header("allow"), "GET,HEAD");
  // No download has the id `x`; the method is judged before the id is looked up, so the answer is
  // 405 and not 404.
  EXPECT_EQ(curl("GET", "/api/v1/downloads/x/pause").header("allow"), "POST");
}

TEST_F(Rest, HeadAnswersLikeGetWithoutABody) {
  enable_api(free_loopback_port());
  // The API description suits this comparison because it stays the same between the two requests,
  // whereas a list could change length.
  const auto get = curl("GET", "/api/v1/openapi.json");
  const auto head = curl("HEAD", "/api/v1/openapi.json");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length is that of the body GET sends, not zero, although HEAD sends none.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(get.header("content-type"), "application/json");
  expect_security_headers(head, "HEAD");
}

TEST_F(Rest, ServedDescriptionIsValidOpenApiWhateverThePort) {
  enable_api(free_loopback_port());
  const auto a = curl("GET", "/api/v1/openapi.json");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/json");
  // `value()` throws when the body is not JSON, which ends the test as a failure.
  const auto doc = json::parse(a.body).value();
  // The listener runs on whatever free port was found, yet the document names port 6800: its text
  // is fixed and does not follow the `api.port` setting.
  EXPECT_EQ(doc["servers"][0]["url"], "http://127.0.0.1:6800/api/v1");
  // The description needs the token like the other resources.
  EXPECT_EQ(curl("GET", "/api/v1/openapi.json", {}, false).status, 401);

  const fs::path checker = fs::path(ORVANE_SOURCE_DIR) / "tests/openapi";
  // A missing validator fails the test instead of skipping it, so the check cannot drop out
  // unnoticed.
  ASSERT_TRUE(fs::exists(checker / "node_modules")) << "run scripts/setup: it installs the validator";
  const fs::path file = box_.root() / "openapi.json";
  // Saved in binary mode so that the validator reads the bytes as served.
  std::ofstream(file, std::ios::binary) << a.body;
  ChildProcess run("/usr/bin/node", {(checker / "validate.mjs").string(), file.string()}, box_.environment());
  auto exit = run.wait_exit();
  // `exit` is tested first because it is empty when no exit was seen, and must not be dereferenced
  // then.
  ASSERT_TRUE(exit && exit->exited_with(0)) << run.output();
  // Exit code 0 alone is not enough; the script must also have printed its verdict.
  EXPECT_NE(run.output().find("valid OpenAPI 3.1"), std::string::npos) << run.output();
}

TEST_F(Rest, PythonClientKeepsItsConnectionAcrossRefusals) {
  enable_api(free_loopback_port());
  // The script gets the port and the token as arguments and does its own checks. This side sees
  // only the exit code and shows the script's output when it is not 0.
  ChildProcess run("/usr/bin/python3",
                   {std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/rest_client.py", std::to_string(port_), token_},
                   box_.environment());
  auto exit = run.wait_exit();
  ASSERT_TRUE(exit && exit->exited_with(0)) << run.output();
}

TEST_F(Rest, PortChangeMovesTheListenerAndDisablingClosesIt) {
  const int first = free_loopback_port();
  enable_api(first);
  // Picked after the API was enabled on the first port, so a port the listener still holds is not
  // handed out again.
  const int second = free_loopback_port();
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"api.port", second}}}})["result"]["ok"], true);
  // An ok reply says that the setting is stored, not that the listener has moved, so the line is
  // awaited before the new port is tried.
  ASSERT_TRUE(engine_->wait_for_line("REST API listening on 127.0.0.1 port=" + std::to_string(second)));
  EXPECT_EQ(curl("GET", "/api/v1/queues", {}, true, second).status, 200);
  // Exit code 7 is curl's "could not connect". It is checked once without polling, so the old port
  // must be closed by the time the new one is announced.
  EXPECT_EQ(curl("GET", "/api/v1/queues", {}, true, first).curl_exit, 7) << "the old port still answers";

  // Any other setting leaves the listener as it is.
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"conn.per_download", 4}}}})["result"]["ok"], true);
  // One line comes from enabling and one from the move; a listener restarted for an unrelated
  // setting would add a third.
  EXPECT_EQ(engine_->count_lines("REST API listening"), 2u);

  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"api.enabled", false}}}})["result"]["ok"], true);
  // Polled, since no log line is awaited here and the reply may arrive before the port is closed.
  EXPECT_TRUE(wait_until([&] { return curl("GET", "/api/v1/queues", {}, true, second).curl_exit == 7; }));
}

TEST_F(Rest, BusyPortWarnsAndALaterChangeTriesAgain) {
  // Another program holds the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the struct leaves `sin_port` at 0, which makes the kernel choose a free port in
  // `bind`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // `getsockname` has filled in the chosen port in network byte order.
  const int busy = ntohs(addr.sin_port);

  // The values are stored and the reply is ok even though the port is taken; the trouble shows
  // only in the log.
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"api.enabled", true}, {"api.port", busy}}}})["result"]["ok"],
            true);
  EXPECT_TRUE(engine_->wait_for_line("REST API: cannot listen: "));
  EXPECT_TRUE(engine_->wait_for_line("port=" + std::to_string(busy)));
  EXPECT_EQ(call("queue.list", nullptr)["result"].size(), 1u) << "the engine goes on";
  ::close(fd);

  const int next = free_loopback_port();
  port_ = next;
  // Only the port is sent. `api.enabled` is still true from the first call, so the port change
  // alone must make the engine try again.
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"api.port", next}}}})["result"]["ok"], true);
  EXPECT_TRUE(engine_->wait_for_line("REST API listening on 127.0.0.1 port=" + std::to_string(next)));
}

TEST_F(Rest, ShutdownEndsTheListenerWithTheEngine) {
  const int port = free_loopback_port();
  enable_api(port);
  // Returns only after the process has ended, so the request below cannot meet an engine that is
  // still shutting down.
  stop_engine(SIGTERM);
  // Code 0 means that the engine handled SIGTERM and left by itself; a process killed by the
  // signal would have no exit code.
  EXPECT_TRUE(last_exit_->exited_with(0));
  EXPECT_EQ(curl("GET", "/api/v1/queues", {}, true, port).curl_exit, 7);
}

// Every resource over HTTP against its socket method: a real download from a local nginx.
TEST_F(Rest, ResourcesDoWhatTheirMethodsDo) {
  enable_api(free_loopback_port());
  Nginx server;
  // 3 MiB plus 77 bytes, so the size is not a round multiple and the last piece of the transfer is
  // a short one.
  const std::string content = fixture_bytes(0, (3 << 20) + 77);
  server.put("files/data.bin", content);
  const fs::path dl = box_.root() / "dl";
  fs::create_directories(dl);

  const auto added = curl("POST", "/api/v1/downloads",
                          json_args(json::dump(json::Value{{"url", server.url("/files/data.bin")}, {"dir", dl.string()}})));
  ASSERT_EQ(added.status, 201) << added.body;
  const auto ids = json::parse(added.body).value();
  const std::string id = ids["id"];
  EXPECT_EQ(ids["ids"], json::Value::array({id}));

  // Followed over GET of its resource until it completes.
  json::Value download;
  // `download` is captured by reference: on a timeout the last answer is shown, and on success the
  // completed record is compared below.
  ASSERT_TRUE(wait_until([&] {
    download = json::parse(curl("GET", "/api/v1/downloads/" + id).body).value();
    return download["state"] == "completed";
  })) << download.dump();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
  EXPECT_TRUE(read_file(dl / "data.bin") == content);
  // Compared only once the download has completed, since a running one could change between the
  // two reads. Dumping both sides removes differences in spacing.
  EXPECT_EQ(json::dump(download), json::dump(call("download.get", json::Value{{"id", id}})["result"]));

  const auto list = curl("GET", "/api/v1/downloads?state=completed&limit=10");
  ASSERT_EQ(list.status, 200);
  // Here the raw HTTP body is compared, so it must match the dumped socket result byte for byte.
  // The single `state` of the query stands for the `states` array of the method.
  EXPECT_EQ(list.body, json::dump(call("download.list", json::Value{{"states", {"completed"}}, {"limit", 10}})["result"]));
  EXPECT_EQ(curl("GET", "/api/v1/queues").body, json::dump(call("queue.list", nullptr)["result"]));

  // A second download to change: the path decides which one, whatever the body says.
  const auto other = curl("POST", "/api/v1/downloads",
                          json_args(json::dump(json::Value{{"url", server.url("/files/data.bin")}, {"dir", dl.string()},
                                                           {"start", false}})));
  ASSERT_EQ(other.status, 201) << other.body;
  const std::string other_id = json::parse(other.body).value()["id"];
  // The body names the first download while the path names the second. The two reads below show
  // that priority 2 went to the second and the first kept 1.
  const auto patched = curl("PATCH", "/api/v1/downloads/" + other_id,
                            json_args(json::dump(json::Value{{"id", id}, {"priority", 2}})));
  EXPECT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.body, R"({"ok":true})");
  EXPECT_EQ(call("download.get", json::Value{{"id", other_id}})["result"]["priority"], 2);
  EXPECT_EQ(call("download.get", json::Value{{"id", id}})["result"]["priority"], 1);

  EXPECT_EQ(curl("POST", "/api/v1/downloads/" + other_id + "/pause").body, R"({"ok":true})");
  // Read back over the socket, so the check does not rest on the HTTP answer alone.
  EXPECT_EQ(call("download.get", json::Value{{"id", other_id}})["result"]["state"], "paused");
  EXPECT_EQ(curl("POST", "/api/v1/downloads/" + other_id + "/resume").body, R"({"ok":true})");

  EXPECT_EQ(curl("DELETE", "/api/v1/downloads/" + other_id).body, R"({"ok":true})");
  EXPECT_EQ(curl("GET", "/api/v1/downloads/" + other_id).status, 404);
  // With delete_files the finished file goes too.
  EXPECT_EQ(curl("DELETE", "/api/v1/downloads/" + id + "?delete_files=true").status, 200);
  EXPECT_EQ(call("download.get", json::Value{{"id", id}})["error"]["reason"], "not_found");
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// Without a credential store the token cannot be kept: the listener stays off and says why.
class RestWithoutKeyring : public EngineRpc {};

TEST_F(RestWithoutKeyring, UnsavedTokenWarnsAndNothingListens) {
  const int port = free_loopback_port();
  // Sent directly over the socket, as this fixture is not a `RestEngine`. The reply is ok all the
  // same: the settings are stored, and the missing token is reported in the log.
  auto set = call("settings.set", json::Value{{"values", {{"api.enabled", true}, {"api.port", port}}}});
  ASSERT_EQ(set["result"]["ok"], true) << set.dump();
  // The console masks what follows "token:" whatever it is.
  EXPECT_TRUE(engine_->wait_for_line("REST API: cannot save a token: ")) << engine_->output();
  // Counted after the warning has arrived; earlier, a zero could just mean that the engine had not
  // yet acted on the setting.
  EXPECT_EQ(engine_->count_lines("REST API listening"), 0u);
  EXPECT_EQ(call("queue.list", nullptr)["result"].size(), 1u) << "the engine goes on";
}

}  // namespace
}  // namespace orvane::test
