// The aria2-compatible endpoint of a real engine at /jsonrpc, driven with curl: the HTTP side
// (Host check, CORS, batches, the parse error) and the method switch over real downloads from a
// local nginx.

#include <filesystem>

#include "tests/e2e/rest_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Sends JSON-RPC messages to the engine's /jsonrpc endpoint with curl and checks what comes back,
// down to exact bytes where clients may rely on them. The helpers are layered: message() builds a
// call, with_token() puts the token in front of its params, post() sends it, rpc() parses the
// reply, and result() and error_of() expect success or failure. Tests of the token rule or of
// malformed messages go through post() directly, since rpc() adds a valid token. Each test must
// call enable_api() before its first request.
class Aria2 : public RestEngine {
 protected:
  // One JSON-RPC POST of `body`; the token goes in the params, never in a header.
  HttpAnswer post(const std::string& body, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = json_args(body);
    args.insert(args.end(), extra.begin(), extra.end());
    return curl("POST", "/jsonrpc", args, false);
  }

  // Null params are passed on as "params":null, which the listMethods test uses. The id defaults
  // to 1 and may be of another type, such as the text "v".
  json::Value message(const std::string& method, json::Value params, json::Value id = 1) const {
    return json::Value{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
  }

  // The params with the right token in front.
  json::Value with_token(json::Value params = json::Value::array()) const {
    // params is this function's own copy, so the caller's value stays as it was. It must be an
    // array, because the token has to be element 0.
    params.insert(params.begin(), "token:" + token_);
    return params;
  }

  // The reply object of one call with the right token.
  json::Value rpc(const std::string& method, json::Value params = json::Value::array()) {
    const auto a = post(json::dump(message(method, with_token(std::move(params)))));
    // A call that fails inside JSON-RPC still answers with HTTP 200, so this check holds for
    // error_of() as well.
    EXPECT_EQ(a.status, 200) << a.body;
    // A body that isn't JSON becomes null, and the caller's checks then fail with a readable
    // message.
    return json::parse(a.body).value_or(json::Value());
  }

  // For calls that must succeed. Without a "result" the test is marked as failed with the whole
  // reply, and the caller goes on with null.
  json::Value result(const std::string& method, json::Value params = json::Value::array()) {
    auto reply = rpc(method, std::move(params));
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
    return reply["result"];
  }

  // For calls that must fail once the token is accepted. Those errors share code 1, so the message
  // is what tells them apart.
  std::string error_of(const std::string& method, json::Value params = json::Value::array()) {
    auto reply = rpc(method, std::move(params));
    EXPECT_EQ(reply["error"]["code"], 1) << reply.dump();
    return reply["error"].value("message", "");
  }
};

// Also applied to refusals: without these headers a browser would hide the answer from the page
// that asked.
void expect_cors(const HttpAnswer& a, const std::string& what) {
  EXPECT_EQ(a.header("access-control-allow-origin"), "*") << what;
  EXPECT_EQ(a.header("access-control-allow-methods"), "POST, OPTIONS") << what;
  EXPECT_EQ(a.header("access-control-allow-headers"), "Content-Type") << what;
}

TEST_F(Aria2, HttpSideAnswersExactly) {
  const int port = free_loopback_port();
  // The port is chosen first because the Host cases below must name it.
  enable_api(port);
  const std::string p = std::to_string(port);
  // A text id, which the reply must echo as text.
  const std::string version = json::dump(message("aria2.getVersion", with_token(), "v"));
  // Replies are compared byte for byte, so the key order, alphabetical here, is part of the
  // expectation.
  const std::string version_reply =
      R"({"id":"v","jsonrpc":"2.0","result":{"enabledFeatures":["Async DNS","HTTPS","Firefox3 Cookie"],"version":"1.37.0"}})";
  const std::string host_refusal = "Host must be 127.0.0.1:<port> or localhost:<port>";
  // headers holds curl arguments in pairs, "-H" and then the header. want is the complete body.
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string want;
  };
  // The Host comparison is exact: the case of the letters and the port both count. curl takes
  // "Host:" with nothing after it as an order to leave the header out. A missing id is answered as
  // null. In "[5]" the element isn't an object, so it has no token and is refused, but the reply
  // is still an array because the request was one.
  const std::vector<Case> cases = {
      {"localhost host", version, {"-H", "Host: localhost:" + p}, 200, version_reply},
      {"any origin", version, {"-H", "Origin: http://example.test"}, 200, version_reply},
      {"text/plain body", version, {"-H", "Content-Type: text/plain"}, 200, version_reply},
      {"upper-case host", version, {"-H", "Host: LOCALHOST:" + p}, 403, host_refusal},
      {"host without port", version, {"-H", "Host: localhost"}, 403, host_refusal},
      {"v6 host", version, {"-H", "Host: [::1]:" + p}, 403, host_refusal},
      {"no host", version, {"-H", "Host:"}, 403, host_refusal},
      {"not JSON", "{", {}, 200, R"({"error":{"code":-32700,"message":"Parse error."},"id":null,"jsonrpc":"2.0"})"},
      {"empty batch", "[]", {}, 200, "[]"},
      {"no id, object params", R"({"method":"system.listNotifications","params":{"a":1}})", {}, 200,
       R"({"id":null,"jsonrpc":"2.0","result":[]})"},
      {"not an object", "[5]", {}, 200, R"([{"error":{"code":1,"message":"Unauthorized"},"id":null,"jsonrpc":"2.0"}])"},
  };
  for (const auto& c : cases) {
    const auto a = post(c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
    expect_cors(a, c.name);
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << c.name;
    // JSON-RPC errors, the parse error included, have status 200 and the JSON type. Just the Host
    // refusals, with 403, are plain text.
    const std::string type = c.status == 200 ? "application/json-rpc" : "text/plain; charset=utf-8";
    EXPECT_EQ(a.header("content-type"), type) << c.name;
  }

  // A batch: a wrong token fails its own message only.
  const json::Value batch = json::Value::array(
      {message("aria2.getVersion", json::Value::array({"token:wrong"}), 1), message("aria2.getVersion", with_token(), 2)});
  const auto b = json::parse(post(json::dump(batch)).body).value();
  // An ASSERT, because the lines below index both replies, which must come in the order of the
  // calls.
  ASSERT_EQ(b.size(), 2u) << b.dump();
  EXPECT_EQ(b[0]["error"]["message"], "Unauthorized");
  EXPECT_EQ(b[0]["id"], 1);
  EXPECT_EQ(b[1]["result"]["version"], "1.37.0");

  // The preflight needs neither Host nor token; other methods get 405 without CORS.
  const auto pre = curl("OPTIONS", "/jsonrpc", {"-H", "Host: elsewhere"}, false);
  // The same foreign Host gets 403 on a POST. A browser can't put the token in a preflight, so the
  // answer can't depend on it.
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  expect_cors(pre, "preflight");
  const auto get = curl("GET", "/jsonrpc", {}, false);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("allow"), "POST,OPTIONS");
  EXPECT_FALSE(get.header("access-control-allow-origin"));

  // Not UTF-8: the reader's refusal, before any JSON is read.
  const auto bad = post("{\"method\":\"\xff\"}");
  // The byte 0xff can't occur in UTF-8. This is an HTTP error, unlike the broken JSON "{" above,
  // which gets 200 with code -32700.
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Request body didn't contain valid UTF-8: ")) << bad.body;
}

TEST_F(Aria2, TokenRuleGuardsEveryMethodButTheSystemOnes) {
  enable_api(free_loopback_port());
  std::string changed = token_;
  // Swaps the first character for one that surely differs: 'a' becomes 'b', and everything else
  // becomes 'a'. The length stays the same, so this case tests the content alone.
  changed[0] = changed[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name;
    json::Value params;
  };
  // The token counts if it is the first param, a text, with the exact lower-case prefix and the
  // exact length.
  const std::vector<Case> refused = {
      {"no params", json::Value::array()},
      {"one byte changed", json::Value::array({"token:" + changed})},
      {"one byte more", json::Value::array({"token:" + token_ + "0"})},
      {"one byte less", json::Value::array({"token:" + token_.substr(1)})},
      {"upper-case prefix", json::Value::array({"TOKEN:" + token_})},
      {"token second", json::Value::array({"x", "token:" + token_})},
      {"not a text", json::Value::array({5})},
  };
  for (const auto& c : refused) {
    // The unknown method must give the same refusal as the real one: the token is checked before
    // the name, so a caller without it can't find out which names exist.
    for (const std::string method : {"aria2.getGlobalStat", "aria2.noSuchMethod"}) {
      const auto reply = json::parse(post(json::dump(message(method, c.params))).body).value();
      EXPECT_EQ(json::dump(reply["error"]), R"({"code":1,"message":"Unauthorized"})") << c.name << " " << method;
    }
  }
  // With the right token the name is looked up and appears in the message. A real aria2 method
  // that the engine doesn't offer gets the same wording as an invented one.
  EXPECT_EQ(error_of("aria2.noSuchMethod"), "aria2.noSuchMethod is not supported");
  EXPECT_EQ(error_of("aria2.addTorrent"), "aria2.addTorrent is not supported");

  // Answered before any token check.
  const auto methods = json::parse(post(json::dump(message("system.listMethods", nullptr))).body).value()["result"];
  // Clients can read this list by position, so its length, both ends and one place near the end
  // are fixed.
  ASSERT_EQ(methods.size(), 30u);
  EXPECT_EQ(methods.front(), "aria2.addUri");
  EXPECT_EQ(methods[27], "system.multicall");
  EXPECT_EQ(methods.back(), "system.listNotifications");

  // Each inner call has its own token in its own params, and the outer call needs none. The third
  // call is a multicall inside a multicall, which is allowed.
  const json::Value calls = json::Value::array(
      {json::Value{{"methodName", "aria2.getVersion"}, {"params", with_token()}},
       json::Value{{"methodName", "aria2.getVersion"}, {"params", json::Value::array({"token:wrong"})}},
       json::Value{{"methodName", "system.multicall"},
                   {"params", json::Value::array({json::Value::array({json::Value{{"methodName", "aria2.saveSession"},
                                                                                  {"params", with_token()}}})})}}});
  const auto multi = json::parse(post(json::dump(message("system.multicall", json::Value::array({calls})))).body).value();
  // A success is wrapped in an array of one and an error is a bare object, so a client can tell
  // them apart. Nesting wraps again: saveSession gives "OK", the inner multicall makes that
  // [["OK"]], and the outer one wraps it to [[["OK"]]].
  EXPECT_EQ(json::dump(multi["result"]),
            R"([[{"enabledFeatures":["Async DNS","HTTPS","Firefox3 Cookie"],"version":"1.37.0"}],)"
            R"({"code":1,"message":"Unauthorized"},[[["OK"]]]])");
  // A token in front of the calls is not taken off: no calls.
  const auto tokened = json::parse(post(json::dump(message("system.multicall", with_token(json::Value::array({calls})))))
                                       .body)
                           .value();
  EXPECT_EQ(tokened["result"], json::Value::array());

  const auto session = result("aria2.getSessionInfo")["sessionId"].get<std::string>();
  EXPECT_EQ(session.size(), 40u);
  // The id stays the same between calls, so a client can use it to recognise the session.
  EXPECT_EQ(session, result("aria2.getSessionInfo")["sessionId"]);
}

TEST_F(Aria2, AMessageWithoutATextMethodIsTheEmptyName) {
  enable_api(free_loopback_port());
  const std::string right = "token:" + token_;
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // Two rules meet here. The token is checked first, so a missing, wrong or misplaced one gives
  // "Unauthorized" whatever the method is. With the right token, a method that isn't a text counts
  // as the empty name, and the message therefore begins with a space.
  const std::vector<Case> cases = {
      {"no method, the token", json::dump(json::Value{{"id", 1}, {"params", json::Value::array({right})}}),
       " is not supported"},
      {"a number, the token", json::dump(json::Value{{"id", 1}, {"method", 5}, {"params", json::Value::array({right})}}),
       " is not supported"},
      {"an array, the token",
       json::dump(json::Value{{"id", 1}, {"method", json::Value::array({"aria2.getVersion"})}, {"params", json::Value::array({right})}}),
       " is not supported"},
      {"null, the token", json::dump(json::Value{{"id", 1}, {"method", nullptr}, {"params", json::Value::array({right})}}),
       " is not supported"},
      {"no method, no params", R"({"id":1})", "Unauthorized"},
      {"no method, a wrong token", R"({"id":1,"params":["token:wrong"]})", "Unauthorized"},
      {"a number, no token", R"({"id":1,"method":5,"params":[]})", "Unauthorized"},
      {"an object, the token second", json::dump(json::Value{{"id", 1}, {"method", json::Value::object()}, {"params", json::Value::array({"x", right})}}),
       "Unauthorized"},
  };
  for (const auto& c : cases) {
    // The bodies are sent as written because message() would put in a text method.
    const auto a = post(c.body);
    ASSERT_EQ(a.status, 200) << c.name;
    const auto reply = json::parse(a.body).value_or(json::Value());
    EXPECT_EQ(json::dump(reply["error"]), json::dump(json::Value{{"code", 1}, {"message", c.error}})) << c.name << ": " << a.body;
    EXPECT_FALSE(reply.contains("result")) << c.name;
  }
  // A call of a multicall without a text name is the empty name too.
  const json::Value calls = json::Value::array({json::Value{{"params", json::Value::array({right})}},
                                                json::Value{{"methodName", 7}, {"params", json::Value::array({"token:wrong"})}}});
  const auto multi = json::parse(post(json::dump(message("system.multicall", json::Value::array({calls})))).body).value();
  // Both errors are bare objects in the order of the calls: the right token reaches the empty
  // name, and the wrong one is stopped before it.
  EXPECT_EQ(json::dump(multi["result"]), R"([{"code":1,"message":" is not supported"},{"code":1,"message":"Unauthorized"}])");
}

// Stops before the transfer: a paused download that probed a server which holds its answer.
TEST_F(Aria2, MethodsDriveRealDownloads) {
  enable_api(free_loopback_port());
  Nginx server;
  const std::string content = fixture_bytes(3, 200000);
  server.put("files/a.bin", content);
  server.put("files/b.bin", content);
  const fs::path dl = box_.root() / "dl";
  fs::create_directories(dl);

  // Only the first URI is used.
  const auto gid = result("aria2.addUri", json::Value::array({json::Value::array({server.url("/files/a.bin"), "http://x/"}),
                                                               json::Value{{"dir", dl.string()}, {"out", "first.bin"}}}));
  ASSERT_TRUE(gid.is_string()) << gid.dump();
  // GIDs are 16 characters long; the checks further down depend on that length.
  EXPECT_EQ(gid.get<std::string>().size(), 16u);
  json::Value status;
  // status is declared outside the poll so that the failure message can show the last answer and
  // the checks below can use the completed one.
  ASSERT_TRUE(wait_until([&] {
    status = result("aria2.tellStatus", json::Value::array({gid}));
    return status["status"] == "complete";
  })) << status.dump();
  EXPECT_EQ(read_file(dl / "first.bin"), content);
  // items() gives the keys in sorted order, so this list must stay alphabetical to match.
  const std::vector<std::string> keys = {"completedLength", "connections", "dir", "downloadSpeed", "files", "gid",
                                         "numPieces", "pieceLength", "status", "totalLength", "uploadLength",
                                         "uploadSpeed"};
  std::vector<std::string> got;
  for (const auto& [key, value] : status.items()) {
    got.push_back(key);
    // The protocol sends numbers as text, as in "200000" for the length, and "files" is the one
    // value here that isn't a text.
    if (key != "files") { EXPECT_TRUE(value.is_string()) << key; }
  }
  EXPECT_EQ(got, keys);
  EXPECT_EQ(status["totalLength"], std::to_string(content.size()));
  EXPECT_EQ(status["completedLength"], std::to_string(content.size()));
  EXPECT_EQ(status["files"][0]["path"], (dl / "first.bin").string());
  // A key list limits the answer to the named fields; the 5 in it isn't a text and is skipped
  // without an error.
  EXPECT_EQ(json::dump(result("aria2.tellStatus", json::Value::array({gid, json::Value::array({"gid", "status", 5})}))),
            R"({"gid":)" + gid.dump() + R"(,"status":"complete"})");

  // A GID in upper case finds it and is echoed as written.
  std::string upper = gid.get<std::string>();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(result("aria2.getUris", json::Value::array({upper}))[0]["uri"], server.url("/files/a.bin"));
  // Two different failures: 15 digits are malformed ("not valid"), while 16 zeros are well formed
  // but belong to no download ("not found").
  EXPECT_EQ(error_of("aria2.tellStatus", json::Value::array({upper.substr(1)})), "GID " + upper.substr(1) + " is not valid");
  EXPECT_EQ(error_of("aria2.tellStatus", json::Value::array({"0000000000000000"})), "GID 0000000000000000 is not found");
  // No param counts as an empty GID, which leaves two spaces in the message.
  EXPECT_EQ(error_of("aria2.pause"), "GID  is not valid");

  // Two paused ones for the waiting list; the newest comes first.
  const auto paused1 = result("aria2.addUri", json::Value::array({json::Value::array({server.url("/files/b.bin")}),
                                                                 json::Value{{"dir", dl.string()}, {"pause", "true"},
                                                                             {"max-download-limit", "64K"},
                                                                             {"split", "3"}}}));
  const auto paused2 = result("aria2.addUri", json::Value::array({json::Value::array({server.url("/files/b.bin")}),
                                                                 json::Value{{"dir", dl.string()}, {"pause", "true"}}}));
  // Held back, they wait in the main queue once probed; paused, they leave it.
  const std::string size = std::to_string(content.size());
  json::Value waiting;
  ASSERT_TRUE(wait_until([&] {
    // The whole list is compared, so the poll ends when both downloads are probed and know their
    // length, 200000. Until then totalLength would differ.
    waiting = result("aria2.tellWaiting", json::Value::array({0, 10, json::Value::array({"status", "totalLength"})}));
    return waiting == json::Value::array({json::Value{{"status", "waiting"}, {"totalLength", size}},
                                          json::Value{{"status", "waiting"}, {"totalLength", size}}});
  })) << waiting.dump();
  EXPECT_EQ(result("aria2.pause", json::Value::array({paused1})), paused1);
  EXPECT_EQ(result("aria2.forcePause", json::Value::array({paused2})), paused2);
  // Paused downloads stay in the waiting list; just their status changes.
  EXPECT_EQ(result("aria2.tellWaiting", json::Value::array({0, 10, json::Value::array({"status"})})),
            json::parse(R"([{"status":"paused"},{"status":"paused"}])").value());
  // Reduces a list of statuses to its GIDs, as the order is what the next checks are about.
  auto gids_of = [&](const json::Value& list) {
    std::vector<json::Value> out;
    for (const auto& s : list) out.push_back(s["gid"]);
    return out;
  };
  // Offset 0 starts at the newest, so paused2 comes before paused1.
  EXPECT_EQ(gids_of(result("aria2.tellWaiting", json::Value::array({0, 10}))), (std::vector<json::Value>{paused2, paused1}));
  // A negative offset starts from the end and walks backwards: -1 is the last entry, paused1,
  // followed by paused2.
  EXPECT_EQ(gids_of(result("aria2.tellWaiting", json::Value::array({-1, 10}))), (std::vector<json::Value>{paused1, paused2}));
  // Offset 1 skips paused2, and a count of 1 stops after paused1. An offset past the end, as in
  // the next check, gives an empty list and no error.
  EXPECT_EQ(gids_of(result("aria2.tellWaiting", json::Value::array({1, 1}))), (std::vector<json::Value>{paused1}));
  EXPECT_EQ(result("aria2.tellWaiting", json::Value::array({5, 1})), json::Value::array());
  EXPECT_EQ(gids_of(result("aria2.tellStopped", json::Value::array({0, 1000}))), (std::vector<json::Value>{gid}));
  EXPECT_EQ(result("aria2.tellActive"), json::Value::array());

  // "64K" comes back in bytes, 64 * 1024 = 65536. "out" was not given and is the name from the
  // address.
  EXPECT_EQ(json::dump(result("aria2.getOption", json::Value::array({paused1}))),
            R"({"dir":)" + json::Value(dl.string()).dump() + R"(,"max-download-limit":"65536","out":"b.bin","split":"3"})");
  EXPECT_EQ(result("aria2.changeOption", json::Value::array({paused1, json::Value{{"max-download-limit", "1M"}}})), "OK");
  EXPECT_EQ(result("aria2.getOption", json::Value::array({paused1}))["max-download-limit"], "1048576");
  EXPECT_EQ(error_of("aria2.changeOption", json::Value::array({paused1, json::Value{{"max-download-limit", "fast"}}})),
            "bad max-download-limit");
  // 18014398509481984 is 2^54, and K multiplies by 2^10, which gives 2^64, one more than an
  // unsigned 64-bit number can hold. Unchecked, it would wrap to 0.
  EXPECT_EQ(error_of("aria2.changeOption",
                     json::Value::array({paused1, json::Value{{"max-download-limit", "18014398509481984K"}}})),
            "bad max-download-limit");
  // Still 1M: neither refused change touched the stored limit.
  EXPECT_EQ(result("aria2.getOption", json::Value::array({paused1}))["max-download-limit"], "1048576");
  EXPECT_EQ(result("aria2.changeOption", json::Value::array({paused1, json::Value{{"split", "4"}}})), "OK");

  const auto stat = result("aria2.getGlobalStat");
  // The completed download is the one stopped, and the two paused ones count as waiting.
  EXPECT_EQ(json::dump(stat),
            R"({"downloadSpeed":"0","numActive":"0","numStopped":"1","numStoppedTotal":"1","numWaiting":"2","uploadSpeed":"0"})");

  // Resumed, it finishes; removed, its file stays.
  EXPECT_EQ(result("aria2.unpause", json::Value::array({paused2})), paused2);
  ASSERT_TRUE(wait_until(
      [&] { return result("aria2.tellStatus", json::Value::array({paused2, json::Value::array({"status"})}))["status"] == "complete"; }));
  EXPECT_EQ(result("aria2.remove", json::Value::array({gid})), gid);
  EXPECT_EQ(read_file(dl / "first.bin"), content);
  EXPECT_EQ(error_of("aria2.tellStatus", json::Value::array({gid})), "GID " + gid.get<std::string>() + " is not found");
  EXPECT_EQ(result("aria2.removeDownloadResult", json::Value::array({paused1})), "OK");
  EXPECT_EQ(result("aria2.purgeDownloadResult"), "OK");
  // paused2 had completed, so it would be listed here if the purge had left it.
  EXPECT_EQ(result("aria2.tellStopped", json::Value::array({0, 10})), json::Value::array());
  // An unknown GID gives an empty list here, where tellStatus reports an error.
  EXPECT_EQ(result("aria2.getPeers", json::Value::array({"ffffffffffffffff"})), json::Value::array());
}

TEST_F(Aria2, GlobalOptionsApplyAsTheyCan) {
  enable_api(free_loopback_port());
  const fs::path dir = box_.root() / "elsewhere";
  fs::create_directories(dir);
  // An unreadable count is skipped; the folder is stored.
  EXPECT_EQ(result("aria2.changeGlobalOption",
                   json::Value::array({json::Value{{"max-concurrent-downloads", "x"}, {"dir", dir.string()}, {"split", "9"}}})),
            "OK");
  auto options = result("aria2.getGlobalOption");
  EXPECT_EQ(options["dir"], dir.string());
  // Read after the first change, as the value that the refused changes below must leave alone.
  const auto concurrency = options["max-concurrent-downloads"];
  // An unreadable or overflowing limit stores nothing and fails.
  for (const std::string limit : {"x", "18014398509481984K"}) {
    // The second option is valid, so if it were stored before the limit is checked, the comparison
    // after the loop would show it.
    EXPECT_EQ(error_of("aria2.changeGlobalOption",
                       json::Value::array({json::Value{{"max-overall-download-limit", limit}, {"max-concurrent-downloads", "2"}}})),
              "bad max-overall-download-limit")
        << limit;
  }
  EXPECT_EQ(result("aria2.getGlobalOption")["max-concurrent-downloads"], concurrency);
  EXPECT_EQ(result("aria2.changeGlobalOption",
                   json::Value::array({json::Value{{"max-overall-download-limit", "2M"}, {"max-concurrent-downloads", "2"}}})),
            "OK");
  options = result("aria2.getGlobalOption");
  // 2M is 2 * 1048576 = 2097152 bytes.
  EXPECT_EQ(options["max-overall-download-limit"], "2097152");
  EXPECT_EQ(options["max-concurrent-downloads"], "2");
  // The engine's own setting has the same value as a number; the text form belongs to the aria2
  // side.
  EXPECT_EQ(call("settings.get", json::Value{{"keys", {"speed.global_limit"}}})["result"]["speed.global_limit"], 2097152);
  std::vector<std::string> keys;
  for (const auto& [key, value] : options.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  // The comparison covers the order too, so the names must stay sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "max-concurrent-downloads", "max-connection-per-server",
                                            "max-overall-download-limit", "split", "user-agent"}));
}

// A third-party client library for the interface, over HTTP.
TEST_F(Aria2, NpmClientLibraryDrivesADownload) {
  enable_api(free_loopback_port());
  Nginx server;
  const std::string content = fixture_bytes(5, 300000);
  server.put("files/c.bin", content);
  const fs::path dl = box_.root() / "dl";
  fs::create_directories(dl);
  const fs::path script = fs::path(ORVANE_SOURCE_DIR) / "tests/aria2js/drive.mjs";
  // The script's arguments go by position: port, token, address, folder. The output file's name,
  // checked below, isn't among them and is the script's choice.
  ChildProcess run("/usr/bin/node",
                   {script.string(), std::to_string(port_), token_, server.url("/files/c.bin"), dl.string()},
                   box_.environment());
  auto exit = run.wait_exit();
  // A run that gives no exit status fails here too, and the script's output is shown.
  ASSERT_TRUE(exit && exit->exited_with(0)) << run.output();
  EXPECT_EQ(read_file(dl / "via-client.bin"), content) << "removing the result keeps the file";
}

}  // namespace
}  // namespace orvane::test
