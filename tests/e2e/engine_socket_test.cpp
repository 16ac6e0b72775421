// The engine's local socket seen from outside: a real orvaned in a sandbox of its own, driven by a
// client that speaks length-prefixed frames.
//
// Not shown here: replies coming back in another order than their requests. No method yet takes
// long enough to finish after one sent later.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "platform/local_socket.hpp"
#include "tests/support/churn.hpp"
#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::json::Value;
using orvane::test::ChildProcess;
using orvane::test::Clock;
using orvane::test::FrameClient;
using orvane::test::Sandbox;
using orvane::test::kAlreadyRunningLine;
using orvane::test::kDeadline;
using orvane::test::kEngine;
using orvane::test::kReadyLine;
using orvane::test::kStoppedLine;
using Kind = FrameClient::Read::Kind;

// Runs real engine processes and checks what a client can observe: framing, replies, events,
// start-up and shutdown, lack of descriptors, and who may connect. The fixture owns a sandbox,
// start() runs an engine in it and connect() opens a client, so start comes first. Requests mostly
// go through call(), which tolerates nothing but ticks ahead of the reply, so a stray frame caused
// by an earlier step makes the next call throw. Tests that subscribe read with read_event() or
// read_reply_frame(), which look past traffic the test did not cause.
constexpr std::uint32_t kMaxFrame = 16 * 1024 * 1024;
// Goes in front of a bare ORVANE_PIPE name to form the endpoint, from which the sandbox works out
// the socket's path.
constexpr std::string_view kPrefix = R"(\\.\pipe\)";

// ---- JSON-RPC helpers ----

Value parse(std::string_view text) {
  auto v = orvane::json::parse(text);
  // Throws, so that a slip in a test's own text ends the test here instead of looking like a wrong
  // answer from the engine.
  if (!v) throw std::runtime_error("the test's own JSON does not parse: " + std::string(text));
  return std::move(*v);
}

std::string dump(const Value& v) { return orvane::json::dump(v); }

// Without params the member is left out altogether, while a null Value is sent as "params":null.
// The parameter tests depend on being able to send either.
Value request(const Value& id, std::string_view method, const std::optional<Value>& params = std::nullopt) {
  Value r = Value::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["method"] = method;
  if (params) r["params"] = *params;
  return r;
}

// The same message without an id, which the engine carries out but must not answer. Errors go
// unanswered too.
Value notification(std::string_view method, const std::optional<Value>& params = std::nullopt) {
  Value r = Value::object();
  r["jsonrpc"] = "2.0";
  r["method"] = method;
  if (params) r["params"] = *params;
  return r;
}

// Builds the complete expected reply, so that comparing dumps also catches a missing or extra
// member. The reason is written even when null, because the engine sends it that way.
Value error_reply(const Value& id, int code, std::string_view message, const Value& reason) {
  Value e = Value::object();
  e["code"] = code;
  e["message"] = message;
  e["reason"] = reason;
  Value r = Value::object();
  r["error"] = e;
  r["id"] = id;
  r["jsonrpc"] = "2.0";
  return r;
}

Value success_reply(const Value& id, const Value& result) {
  Value r = Value::object();
  r["id"] = id;
  r["jsonrpc"] = "2.0";
  r["result"] = result;
  return r;
}

// Parsed during static initialisation, and shared by the tests as the result of methods that only
// confirm.
const Value kOk = parse(R"({"ok":true})");

// The shape is checked before the member is read, so replies and values that are not objects
// simply give false.
bool is_event(const Value& m) { return m.is_object() && m.contains("method") && m["method"] == "event"; }

// The speed loop's events arrive four times a second whatever a test does; tests look past them.
bool is_tick(const Value& m) {
  // An event without a typed params object is not taken for a tick, so it stays visible to the
  // test.
  if (!is_event(m) || !m.contains("params") || !m["params"].contains("type")) return false;
  const auto& type = m["params"]["type"];
  return type == "speed.total" || type == "download.progress";
}

// The next frame that is not an event, as raw text. Once subscribed, a client may get events before
// a reply, even before the subscription's own: ticks, and log entries such as the start-up's.
FrameClient::Read read_reply_frame(FrameClient& c) {
  for (;;) {
    auto r = c.read_frame();
    // A close, timeout or read failure goes back to the caller, which checks the kind.
    if (r.kind != FrameClient::Read::Kind::frame) return r;
    auto m = orvane::json::parse(r.body);
    // A body that does not parse is returned as well, so that the caller's text comparison fails
    // on it instead of it being skipped.
    if (!m || !is_event(*m)) return r;
  }
}

// The next message that is not a tick.
std::expected<Value, std::string> read_event(FrameClient& c) {
  for (;;) {
    auto m = c.read_message();
    // A read error ends the loop just as a real event does, and the caller finds it in the
    // expected.
    if (!m || !is_tick(*m)) return m;
  }
}

// What arrived up to and including the reply to one id.
struct Exchange {
  Value reply;
  // Whatever else arrived first, in order and without ticks: events, or replies to other ids.
  std::vector<Value> before;
};

Exchange await_reply(FrameClient& c, const Value& id) {
  Exchange ex;
  // Ids are compared as JSON text, so the number 1 and the string "1" stay apart.
  const std::string want = dump(id);
  for (;;) {
    auto m = c.read_message();
    // Thrown rather than asserted, since gtest's ASSERT macros work only in functions that return
    // void.
    if (!m) throw std::runtime_error("waiting for the reply to id " + want + ", got " + m.error());
    if (m->is_object() && m->contains("id") && !is_event(*m) && dump((*m)["id"]) == want) {
      ex.reply = std::move(*m);
      return ex;
    }
    // Dropping ticks here lets a subscribed client use call() too, and an empty list still means
    // that nothing unexpected came.
    if (!is_tick(*m)) ex.before.push_back(std::move(*m));
  }
}

void send_or_throw(FrameClient& c, const Value& message) {
  if (!c.send(message)) throw std::runtime_error(std::string("writing to the engine failed: ") + std::strerror(errno));
}

// Sends a request; its reply must be the very next frame.
Value call(FrameClient& c, const Value& id, std::string_view method, const std::optional<Value>& params = std::nullopt) {
  send_or_throw(c, request(id, method, params));
  auto ex = await_reply(c, id);
  // This is how tests prove silence: a reply that should not have been sent, or a second copy of
  // an event, is queued ahead of this reply and throws here.
  if (!ex.before.empty()) {
    throw std::runtime_error("before the reply to " + std::string(method) + " came " + dump(ex.before.front()));
  }
  return std::move(ex.reply);
}

// Uses the system clock because the result is compared with a time stamp that another process took
// as Unix milliseconds.
std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps the permission bits and the set-id and sticky bits, and drops the file type: a socket's
// 0140600 becomes 0600.
mode_t mode_of(const struct stat& st) { return st.st_mode & 07777; }

using orvane::test::ScopedUmask;

// ---- the fixture ----

class EngineTest : public orvane::test::EngineFixture {
 protected:
  using EngineFixture::start;
  // Needs the using line above: without it this overload would hide the base's start(), which
  // tests with a sandbox of their own call.
  ChildProcess& start() { return start(box_); }

  static FrameClient connect(const fs::path& socket) { return orvane::test::connect_engine(socket); }
  FrameClient connect() { return connect(box_.socket()); }

  // gtest makes a new fixture object for each test, so every test begins with a fresh sandbox.
  // Variables set on it count for engines started afterwards.
  Sandbox box_;
};

// The empty fixtures only give their tests a suite name. Events is the one that changes what
// start() does.
class Framing : public EngineTest {};
class Requests : public EngineTest {};
class Events : public EngineTest {
 protected:
  // These tests subscribe only once the start-up log entry is stored, so the events they see are
  // their own.
  void start() {
    // Qualified, because the start() declared here hides the inherited one and would otherwise
    // call itself. The helper client closes on return, before the test opens its own connections.
    EngineTest::start();
    FrameClient c = connect();
    orvane::test::await_startup_log_entries(c);
  }
};
class Lifecycle : public EngineTest {};
class Access : public EngineTest {};

// ---- framing ----

TEST_F(Framing, BodyOfTheLargestAllowedLengthIsAnswered) {
  start();
  FrameClient c = connect();
  std::string body = dump(request(1, "system.info"));
  // Blanks after a JSON value are allowed, so the padding brings the body to exactly 16777216
  // bytes without changing the request.
  body.resize(kMaxFrame, ' ');
  ASSERT_TRUE(c.send_frame(body));
  auto ex = await_reply(c, 1);
  EXPECT_TRUE(ex.before.empty());
  EXPECT_EQ(ex.reply["result"]["os"], "linux") << dump(ex.reply);
  // The connection is still in step after so long a frame.
  EXPECT_EQ(dump(call(c, 2, "system.uiReady")), dump(success_reply(2, kOk)));
}

TEST_F(Framing, LengthAboveTheLimitClosesWithoutReply) {
  start();
  // One byte over the limit, 16777217, and the largest length a 32-bit header can state.
  for (std::uint32_t length : {kMaxFrame + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    FrameClient c = connect();
    // Only the header: the engine must give up on the length alone, not wait for a body.
    ASSERT_TRUE(c.write_all(orvane::test::frame_header(length)));
    auto r = c.read_frame();
    EXPECT_EQ(r.kind, Kind::closed) << r.describe();
  }
  // Only the offending connections were closed: the engine still serves a new one.
  FrameClient c = connect();
  EXPECT_EQ(call(c, 1, "system.info")["result"]["os"], "linux");
}

TEST_F(Framing, BodiesThatAreNotJsonGetAParseErrorAndTheConnectionGoesOn) {
  start();
  FrameClient c = connect();
  // Each body is framed correctly, so unlike an oversized length it must cost an error reply and
  // not the connection. The unclosed arrays also make sure that deep nesting ends in an error and
  // not in an exhausted stack.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty body (length 0)", ""},
      {"only blanks", "   "},
      {"unfinished object", "{"},
      {"bare word", "nul"},
      {"trailing comma, with an id", R"({"id":1,"jsonrpc":"2.0","method":"system.info",})"},
      {"two values", R"({"id":1} {"id":2})"},
      {"invalid UTF-8 in a string", "{\"id\":\"\xff\"}"},
      {"100,000 unclosed arrays", std::string(100'000, '[')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c.send_frame(tc.body));
    auto m = c.read_message();
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(m->is_object() && m->contains("error")) << dump(*m);
    const Value& e = (*m)["error"];
    EXPECT_EQ(e["code"], -32700) << dump(*m);
    EXPECT_TRUE(e["message"].is_string() && !e["message"].get<std::string>().empty()) << dump(*m);
    // The whole reply: nothing but these members, the id null even when the body had one.
    Value expected = error_reply(nullptr, -32700, e["message"].is_string() ? e["message"].get<std::string>() : "",
                                 nullptr);
    // The message is copied from the reply itself, which leaves the parser's wording open while
    // every other member is fixed.
    EXPECT_EQ(dump(*m), dump(expected));
  }
  EXPECT_EQ(call(c, 9, "system.info")["result"]["os"], "linux");
}

TEST_F(Framing, JsonThatIsNotAnObjectGetsNoReply) {
  start();
  FrameClient c = connect();
  // The last body is an array holding a valid request with an id. Batches are not unpacked, so
  // that request gets no answer either.
  for (const char* body : {"[1]", "[]", R"("system.info")", "5", "null", "true",
                           R"([{"id":1,"jsonrpc":"2.0","method":"system.info"}])"}) {
    ASSERT_TRUE(c.send_frame(body)) << body;
  }
  // A reply to any of them would come before (or just after) the reply to the next request.
  EXPECT_EQ(call(c, "after", "system.info")["result"]["os"], "linux");
  EXPECT_EQ(call(c, "after again", "system.info")["result"]["os"], "linux");
}

TEST_F(Framing, FramesSplitOrJoinedInAnyWayAreRead) {
  start();
  FrameClient c = connect();
  // Three frames in one write.
  const std::string joined = orvane::test::frame(dump(request(1, "system.info"))) +
                             orvane::test::frame(dump(request(2, "system.uiReady"))) +
                             orvane::test::frame(dump(request(3, "x")));
  ASSERT_TRUE(c.write_all(joined));
  // Keyed by the id's text, because the three replies may come back in any order.
  std::map<std::string, Value> replies;
  for (int i = 0; i < 3; ++i) {
    auto m = c.read_message();
    ASSERT_TRUE(m) << m.error();
    replies[dump((*m)["id"])] = *m;
  }
  // A repeated id would have overwritten an entry and left fewer than three.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies["1"]["result"]["os"], "linux");
  EXPECT_EQ(dump(replies["2"]), dump(success_reply(2, kOk)));
  EXPECT_EQ(dump(replies["3"]), dump(error_reply(3, -32601, "unknown method: x", nullptr)));

  // One frame, one byte per write.
  for (char byte : orvane::test::frame(dump(request(4, "system.info")))) {
    // The header arrives in pieces too, so the engine has to collect the length before it can wait
    // for the body.
    ASSERT_TRUE(c.write_all(std::string_view(&byte, 1)));
  }
  EXPECT_EQ(await_reply(c, 4).reply["result"]["os"], "linux");
}

TEST_F(Framing, RepliesAreCompactWithMembersInNameOrder) {
  start();
  FrameClient c = connect();
  // Raw text on both sides, so that member order and spacing are compared byte for byte. The
  // requests have their members in various orders, some without "jsonrpc", and are answered all
  // the same. Subscribing is last in the table because events may arrive from then on.
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {R"({"method":"x","jsonrpc":"2.0","id":"a"})",
       R"({"error":{"code":-32601,"message":"unknown method: x","reason":null},"id":"a","jsonrpc":"2.0"})"},
      {R"({"method":"system.uiReady","id":1})", R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})"},
      {R"({"params":{"screen":"Add"},"method":"ui.open","id":2})",
       R"({"error":{"code":-32000,"message":"unknown screen: Add","reason":"invalid"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"events.subscribe"})", R"({"id":3,"jsonrpc":"2.0","result":{"ok":true}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    ASSERT_TRUE(c.send_frame(tc.request));
    // Looks past events, which may come even ahead of the reply to the subscription.
    auto r = read_reply_frame(c);
    ASSERT_EQ(r.kind, Kind::frame) << r.describe();
    EXPECT_EQ(r.body, tc.reply);
  }

  // A reply with a larger result: its text is exactly the compact, sorted form.
  ASSERT_TRUE(c.send_frame(R"({"id":4,"method":"system.info"})"));
  auto r = read_reply_frame(c);
  ASSERT_EQ(r.kind, Kind::frame) << r.describe();
  // The values depend on the machine, so the reply is compared with its own parsed and dumped
  // form. Any extra blank or unsorted member would make the two differ.
  EXPECT_EQ(r.body, dump(parse(r.body)));
  EXPECT_TRUE(r.body.starts_with(R"({"id":4,"jsonrpc":"2.0","result":{"data_dir":)")) << r.body;

  // A reply to a body that is not JSON.
  ASSERT_TRUE(c.send_frame(""));
  r = read_reply_frame(c);
  ASSERT_EQ(r.kind, Kind::frame) << r.describe();
  EXPECT_TRUE(r.body.starts_with(R"({"error":{"code":-32700,"message":")")) << r.body;
  // Together with the start checked above, this fixes everything in the reply but the wording of
  // the message.
  EXPECT_TRUE(r.body.ends_with(R"(","reason":null},"id":null,"jsonrpc":"2.0"})")) << r.body;
}

// ---- requests ----

TEST_F(Requests, WithoutIdAreCarriedOutButNotAnswered) {
  start();
  FrameClient c = connect();
  // The baseline: null until system.uiReady has run, so a value seen later can only come from the
  // request without an id.
  EXPECT_TRUE(call(c, 1, "system.info")["result"]["ui_ready_at"].is_null());

  const std::int64_t before = unix_ms_now();
  // The one request here whose effect is visible later. Those after it include an unknown method,
  // a wrong parameter type and an unknown screen, whose errors must stay unsent as well.
  ASSERT_TRUE(c.send(notification("system.uiReady")));
  ASSERT_TRUE(c.send(notification("system.info")));
  ASSERT_TRUE(c.send(notification("x")));
  ASSERT_TRUE(c.send(notification("ui.open", parse(R"({"screen":5})"))));
  ASSERT_TRUE(c.send(notification("ui.open", parse(R"({"screen":"Add"})"))));

  // The id-less request runs in a task of its own: ask until its effect shows.
  int id = 2;
  Value at;
  EXPECT_TRUE(orvane::test::eventually(
      [&] {
        // Every poll takes a new id, so each reply belongs to its own request. As this is call(),
        // an answer to one of the id-less requests would make it throw.
        at = call(c, id++, "system.info")["result"]["ui_ready_at"];
        return !at.is_null();
      },
      "system.info tells when the UI was ready"));
  // Taken after the value was seen, as the first time was taken before the request was sent, so
  // the two must enclose the engine's stamp.
  const std::int64_t after = unix_ms_now();
  ASSERT_TRUE(at.is_number_integer()) << dump(at);
  // Unix milliseconds, taken while the request ran.
  EXPECT_GE(at.get<std::int64_t>(), before);
  EXPECT_LE(at.get<std::int64_t>(), after);

  // None of them was answered: the next reply is still the only frame.
  EXPECT_EQ(call(c, id, "system.info")["result"]["ui_ready_at"], at);
}

TEST_F(Requests, IdComesBackExactlyAsSent) {
  start();
  FrameClient c = connect();
  // Goes past the usual strings and integers: fractions, both ends of the 64-bit range, null, a
  // boolean, an object and an array. 18446744073709551615 has no exact double, so an id that
  // passed through floating point would come back changed. A null id that is present still gets a
  // reply, unlike an absent one.
  for (const char* id : {R"("abc")", R"("")", R"("snow ☃ and \"quotes\"")", "7", "0", "-3", "1.5", "-0.25",
                         "18446744073709551615", "-9223372036854775808", "null", "true", R"({"k":[1,"x"]})", "[]"}) {
    SCOPED_TRACE(id);
    // Put together as text, so that the id reaches the engine exactly as written in the table.
    ASSERT_TRUE(c.send_frame(std::string(R"({"jsonrpc":"2.0","method":"x","id":)") + id + "}"));
    auto r = c.read_frame();
    ASSERT_EQ(r.kind, Kind::frame) << r.describe();
    // The id's own text, not a number turned into another kind of number.
    EXPECT_NE(r.body.find(std::string(R"("id":)") + dump(parse(id))), std::string::npos) << r.body;
    EXPECT_EQ(dump(parse(r.body)), dump(error_reply(parse(id), -32601, "unknown method: x", nullptr)));
  }
  EXPECT_EQ(dump(call(c, "abc", "system.uiReady")), dump(success_reply("abc", kOk)));
}

TEST_F(Requests, UnknownMethodsAreNamedExactly) {
  start();
  FrameClient c = connect();
  // Names are matched whole: other letter case, a blank at either end or just the part before the
  // dot are all unknown, and the error repeats the name unaltered.
  const struct {
    std::optional<std::string> method;  // JSON text of the member; none: no member
    std::string name;                   // the name the error gives
  } cases[] = {
      {R"("media")", "media"},
      {R"("System.info")", "System.info"},
      {R"("system.info ")", "system.info "},
      {R"(" system.info")", " system.info"},
      {R"("system")", "system"},
      {R"("")", ""},
      {R"("events.subscribe ")", "events.subscribe "},
      {R"("Events.subscribe")", "Events.subscribe"},
      {R"("système.info")", "système.info"},
      // A method that is not a text reads as the empty name.
      {"5", ""},
      {"null", ""},
      {R"(["system.info"])", ""},
      {R"({"name":"system.info"})", ""},
      {std::nullopt, ""},
  };
  int id = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method.value_or("(no method)"));
    ++id;
    // Assembled as text because the method may be any JSON value, or be missing, which request()
    // cannot express.
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id);
    if (tc.method) body += R"(,"method":)" + *tc.method;
    body += "}";
    ASSERT_TRUE(c.send_frame(body));
    auto m = await_reply(c, id);
    EXPECT_TRUE(m.before.empty());
    EXPECT_EQ(dump(m.reply), dump(error_reply(id, -32601, "unknown method: " + tc.name, nullptr)));
  }
}

TEST_F(Requests, SystemInfoAnswersWhateverTheParams) {
  start();
  FrameClient c = connect();
  // The first entry sends no params member, the second an explicit null.
  const std::optional<std::string> cases[] = {std::nullopt, "null", "[1, 2]", R"({"x":1})", R"("text")", "5"};
  int id = 0;
  for (const auto& params : cases) {
    SCOPED_TRACE(params.value_or("(no params)"));
    Value reply = call(c, ++id, "system.info", params ? std::optional<Value>(parse(*params)) : std::nullopt);
    ASSERT_TRUE(reply.contains("result")) << dump(reply);
    const Value& info = reply["result"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : info.items()) keys.push_back(k);
    // The exact set of members, in the sorted order of the reply. A member added to system.info
    // has to be added here too.
    EXPECT_EQ(keys, (std::vector<std::string>{"data_dir", "ffmpeg", "os", "ui_ready_at", "version", "ytdlp"}));
    EXPECT_EQ(info["os"], "linux");
    // A literal, so it has to change together with the version the engine reports.
    EXPECT_EQ(info["version"], "1.0.8");
    EXPECT_EQ(info["data_dir"], box_.data_dir().string());
    EXPECT_TRUE(info["ui_ready_at"].is_null());
    // Whether the tools are found depends on the machine, so either a string or null will do.
    EXPECT_TRUE(info["ffmpeg"].is_null() || info["ffmpeg"].is_string()) << dump(info);
    EXPECT_TRUE(info["ytdlp"].is_null() || info["ytdlp"].is_string()) << dump(info);
  }
  EXPECT_TRUE(fs::is_directory(box_.data_dir()));
}

TEST_F(Requests, ParameterErrors) {
  start();
  FrameClient c = connect();
  // Two kinds of failure: -32602 with a null reason when the params have the wrong shape, and
  // -32000 with reason "invalid" when a well-formed screen name is not known. Names are not
  // trimmed, so "add " is unknown. Params may also be given by position, hence the errors about
  // array length.
  const struct {
    const char* method;
    std::optional<std::string> params;
    int code;
    std::string message;
    Value reason;
  } cases[] = {
      {"ui.open", R"({"screen":5})", -32602, "invalid type: integer `5`, expected a string", nullptr},
      {"ui.open", R"({"screen":"Add"})", -32000, "unknown screen: Add", "invalid"},
      {"ui.open", R"({"screen":"add "})", -32000, "unknown screen: add ", "invalid"},
      {"ui.open", R"({"screen":""})", -32000, "unknown screen: ", "invalid"},
      {"ui.open", "[]", -32602, "invalid length 0, expected struct UiOpenParams with 2 elements", nullptr},
      {"ui.open", R"(["add", null, 3])", -32602, "invalid length 3, expected fewer elements in array", nullptr},
      {"ui.open", R"("add")", -32602, R"(invalid type: string "add", expected struct UiOpenParams)", nullptr},
      // Absent and null params read as an empty object.
      {"ui.open", std::nullopt, -32602, "missing field `screen`", nullptr},
      {"ui.open", "null", -32602, "missing field `screen`", nullptr},
      {"ui.open", "{}", -32602, "missing field `screen`", nullptr},
      {"system.diskFree", "{}", -32602, "missing field `path`", nullptr},
      {"system.diskFree", std::nullopt, -32602, "missing field `path`", nullptr},
      {"system.diskFree", R"({"path":1})", -32602, "invalid type: integer `1`, expected a string", nullptr},
  };
  int id = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.params.value_or("(no params)"));
    Value reply = call(c, ++id, tc.method, tc.params ? std::optional<Value>(parse(*tc.params)) : std::nullopt);
    // Compares the whole reply, so the messages are fixed word for word.
    EXPECT_EQ(dump(reply), dump(error_reply(id, tc.code, tc.message, tc.reason)));
  }
}

TEST_F(Requests, DiskFreeOfTheDataFolder) {
  start();
  FrameClient c = connect();
  Value p = Value::object();
  p["path"] = box_.data_dir().string();
  Value reply = call(c, 1, "system.diskFree", p);
  ASSERT_TRUE(reply.contains("result")) << dump(reply);
  EXPECT_EQ(reply["result"].size(), 1u) << dump(reply);
  // The amount depends on the disk, so only its type is checked: a non-negative integer, the sole
  // member of the result.
  EXPECT_TRUE(reply["result"]["bytes"].is_number_unsigned()) << dump(reply);
}

// ---- events ----

TEST_F(Events, SubscribedConnectionGetsEachEventOnceOthersNone) {
  start();
  FrameClient subscriber = connect();
  FrameClient other = connect();
  // A second subscription adds nothing but is answered all the same.
  EXPECT_EQ(dump(call(subscriber, 1, "events.subscribe")), dump(success_reply(1, kOk)));
  EXPECT_EQ(dump(call(subscriber, 2, "events.subscribe")), dump(success_reply(2, kOk)));

  // Sent by a connection that is not subscribed: it gets its reply, while the event goes to the
  // subscriber.
  EXPECT_EQ(dump(call(other, 3, "ui.open", parse(R"({"screen":"add","payload":{"url":"http://127.0.0.1/f","n":[1]}})"))),
            dump(success_reply(3, kOk)));

  auto event = read_event(subscriber);
  ASSERT_TRUE(event) << event.error();
  // The payload was sent with "url" before "n" and arrives sorted, so members inside a payload are
  // put in name order as well.
  EXPECT_EQ(dump(*event),
            R"({"jsonrpc":"2.0","method":"event","params":{"payload":{"n":[1],"url":"http://127.0.0.1/f"},"screen":"add","type":"ui.open"}})");
  // A second copy would be queued beside the first, ahead of this reply.
  EXPECT_EQ(call(subscriber, 4, "system.info")["result"]["os"], "linux");
  // The connection that never subscribed got nothing.
  EXPECT_EQ(call(other, 5, "system.info")["result"]["os"], "linux");
}

TEST_F(Events, UiOpenOfEveryScreenReachesTheSubscriber) {
  start();
  FrameClient subscriber = connect();
  FrameClient sender = connect();
  ASSERT_EQ(dump(call(subscriber, 0, "events.subscribe")), dump(success_reply(0, kOk)));
  // A payload that was left out still appears in the event, as null, just like one sent as null.
  const struct {
    std::string params;
    std::string event_params;
  } cases[] = {
      {R"({"screen":"add","payload":{"b":2,"a":1}})", R"({"payload":{"a":1,"b":2},"screen":"add","type":"ui.open"})"},
      {R"({"screen":"video"})", R"({"payload":null,"screen":"video","type":"ui.open"})"},
      {R"({"screen":"batch","payload":[1,"x",null]})", R"({"payload":[1,"x",null],"screen":"batch","type":"ui.open"})"},
      {R"({"screen":"grabber","payload":"text"})", R"({"payload":"text","screen":"grabber","type":"ui.open"})"},
      {R"({"screen":"playlist","payload":null})", R"({"payload":null,"screen":"playlist","type":"ui.open"})"},
      // By position: screen, then payload.
      {R"(["add"])", R"({"payload":null,"screen":"add","type":"ui.open"})"},
      {R"(["video",{"k":true}])", R"({"payload":{"k":true},"screen":"video","type":"ui.open"})"},
  };
  int id = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.params);
    // The raw text, so that the payload's members arrive unsorted.
    ASSERT_TRUE(sender.send_frame(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                                  R"(,"method":"ui.open","params":)" + tc.params + "}"));
    EXPECT_EQ(dump(await_reply(sender, id).reply), dump(success_reply(id, kOk)));
    // One event is read per case, so a missing or doubled event would show up here or as a
    // mismatch in the next case.
    auto event = read_event(subscriber);
    ASSERT_TRUE(event) << event.error();
    EXPECT_EQ(dump(*event), R"({"jsonrpc":"2.0","method":"event","params":)" + tc.event_params + "}");
  }
}

TEST_F(Events, SubscribeWithoutIdSubscribesSilently) {
  start();
  FrameClient subscriber = connect();
  FrameClient sender = connect();
  ASSERT_TRUE(subscriber.send(notification("events.subscribe")));
  // Frames of one connection are read in order: once this is answered, the subscription holds.
  EXPECT_EQ(call(subscriber, 1, "system.info")["result"]["os"], "linux");

  EXPECT_EQ(dump(call(sender, 2, "ui.open", parse(R"({"screen":"grabber"})"))), dump(success_reply(2, kOk)));
  auto event = read_event(subscriber);
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(dump(*event),
            R"({"jsonrpc":"2.0","method":"event","params":{"payload":null,"screen":"grabber","type":"ui.open"}})");
}

TEST_F(Events, ClosedSubscriberDoesNotHoldUpTheOthers) {
  start();
  FrameClient gone = connect();
  FrameClient stays = connect();
  FrameClient sender = connect();
  ASSERT_EQ(call(gone, 1, "events.subscribe")["result"], kOk);
  ASSERT_EQ(call(stays, 2, "events.subscribe")["result"], kOk);
  // Closed while still subscribed, so the events that follow have a receiver that is no longer
  // there.
  gone.close();

  // The payload is the request's own id, 3, 4 and 5 in turn, so a late or repeated event cannot
  // pass for the current one. Several rounds show that delivery goes on after the engine has met
  // the closed connection.
  for (int id = 3; id < 6; ++id) {
    ASSERT_EQ(call(sender, id, "ui.open", parse(R"({"screen":"batch","payload":)" + std::to_string(id) + "}"))["result"],
              kOk);
    auto event = read_event(stays);
    ASSERT_TRUE(event) << event.error();
    EXPECT_EQ((*event)["params"]["payload"], id) << dump(*event);
  }
}

// ---- start-up and shutdown ----

TEST_F(Lifecycle, ReadyLineNamesTheEndpoint) {
  ChildProcess& e = start();
  const std::string out = e.output();
  const std::size_t at = out.find(kReadyLine);
  ASSERT_NE(at, std::string::npos);
  // Cuts out the whole line around the marker. In "ab\ncd ready\n" the marker is at 6 and the
  // newline before it at 2, so the line starts at 3 and has 11 - 3 = 8 characters. With no newline
  // before it, the line starts at 0.
  const std::size_t nl = out.rfind('\n', at);
  const std::size_t begin = nl == std::string::npos ? 0 : nl + 1;
  const std::string line = out.substr(begin, out.find('\n', at) - begin);
  EXPECT_NE(line.find("INFO"), std::string::npos) << line;
  EXPECT_NE(line.find("orvaned: orvaned ready endpoint=" + box_.endpoint()), std::string::npos) << line;
  EXPECT_EQ(e.count_lines(kReadyLine), 1u);
}

TEST_F(Lifecycle, SecondEngineOfTheSameNameStepsAside) {
  ChildProcess& first = start();
  FrameClient c = connect();
  // launch() and not start(): this engine gives way, so no ready line will come to wait for.
  ChildProcess& second = launch(box_);
  auto status = second.wait_exit();
  ASSERT_TRUE(status) << "the second engine is still running";
  EXPECT_TRUE(status->exited_with(0)) << status->describe();
  // The last lines may still be in the pipe when the process has exited. Counting has to wait for
  // the end of the output.
  ASSERT_TRUE(second.wait_output_end());
  EXPECT_EQ(second.count_lines(kAlreadyRunningLine), 1u) << second.output();
  EXPECT_EQ(second.count_lines(kReadyLine), 0u) << second.output();

  // The first one still serves, on the open connection and on a new one: its socket file stayed.
  EXPECT_FALSE(first.wait_exit(std::chrono::milliseconds(0)));
  EXPECT_EQ(call(c, 1, "system.info")["result"]["os"], "linux");
  FrameClient d = connect();
  EXPECT_EQ(call(d, 2, "system.info")["result"]["os"], "linux");
}

TEST_F(Lifecycle, AnotherNameIsAnotherEngine) {
  start();
  const std::string other = box_.pipe() + "-other";
  // The running engine keeps the environment it was started with, so these changes count only for
  // the next one. It needs a data folder of its own to be told apart by system.info below.
  box_.set("ORVANE_PIPE", other);
  box_.set("ORVANE_DATA_DIR", (box_.root() / "data-other").string());
  start(box_);

  FrameClient a = connect(box_.socket_for(box_.endpoint()));
  FrameClient b = connect(box_.socket_for(std::string(kPrefix) + other));
  EXPECT_EQ(call(a, 1, "system.info")["result"]["data_dir"], box_.data_dir().string());
  EXPECT_EQ(call(b, 2, "system.info")["result"]["data_dir"], (box_.root() / "data-other").string());
}

TEST_F(Lifecycle, StopSignalsEndTheEngineCleanly) {
  const struct {
    int signal;
    bool with_client;
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGINT, true}, {SIGTERM, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(::strsignal(tc.signal)) + (tc.with_client ? ", a client connected" : ""));
    // Each case stops its engine, so each gets a fresh sandbox with its own socket.
    Sandbox box;
    ChildProcess& e = start(box);
    std::optional<FrameClient> client;
    if (tc.with_client) {
      client = connect(box.socket());
      // An answered request proves that the client is being served when the signal comes, and not
      // merely queued.
      ASSERT_EQ(call(*client, 1, "system.info")["result"]["os"], "linux");
    }
    ASSERT_TRUE(e.send_signal(tc.signal));
    auto status = e.wait_exit();
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
    ASSERT_TRUE(e.wait_output_end());
    EXPECT_EQ(e.count_lines(kStoppedLine), 1u) << e.output();
    EXPECT_EQ(e.count_lines("ERROR"), 0u) << e.output();
    if (client) {
      // The kind must be closed: a timeout would mean that the connection outlived the engine.
      auto r = client->read_frame();
      EXPECT_EQ(r.kind, Kind::closed) << r.describe();
    }
  }
}

TEST_F(Lifecycle, ShutdownMethodAnswersThenStops) {
  for (bool with_id : {true, false}) {
    SCOPED_TRACE(with_id ? "with an id" : "without an id");
    Sandbox box;
    ChildProcess& e = start(box);
    FrameClient c = connect(box.socket());
    // Has no part in the shutdown, yet its connection must be closed as well.
    FrameClient bystander = connect(box.socket());
    ASSERT_EQ(call(bystander, 1, "system.info")["result"]["os"], "linux");
    if (with_id) {
      // The reply has to be written before the engine goes down, or call() would throw on a closed
      // connection.
      EXPECT_EQ(dump(call(c, 2, "system.shutdown")), dump(success_reply(2, kOk)));
    } else {
      ASSERT_TRUE(c.send(notification("system.shutdown")));
    }
    auto status = e.wait_exit();
    ASSERT_TRUE(status) << "still running after system.shutdown";
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
    ASSERT_TRUE(e.wait_output_end());
    EXPECT_EQ(e.count_lines(kStoppedLine), 1u) << e.output();
    EXPECT_EQ(e.count_lines("ERROR"), 0u) << e.output();
    for (FrameClient* client : {&c, &bystander}) {
      auto r = client->read_frame();
      EXPECT_EQ(r.kind, Kind::closed) << r.describe();
    }
  }
}

TEST_F(Lifecycle, StartsOverTheSocketOfAKilledEngine) {
  ChildProcess& first = start();
  ASSERT_TRUE(first.send_signal(SIGKILL));
  auto status = first.wait_exit();
  ASSERT_TRUE(status);
  // The precondition of the test: without a leftover file the next start would prove nothing.
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(box_.socket()))) << "a killed engine leaves its socket file";

  start();
  FrameClient c = connect();
  EXPECT_EQ(call(c, 1, "system.info")["result"]["os"], "linux");
}

TEST_F(Lifecycle, CommandLineArgumentsAreIgnored) {
  // Includes an empty argument and one that names a method, neither of which may have any effect.
  // Each list needs at least one entry, because the trace uses the first.
  const std::vector<std::string> cases[] = {{"--help"}, {"--version"}, {"-x", "y", ""}, {"system.shutdown"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    Sandbox box;
    start(box, args);
    FrameClient c = connect(box.socket());
    EXPECT_EQ(call(c, 1, "system.info")["result"]["data_dir"], box.data_dir().string());
  }
}

TEST_F(Lifecycle, DataFolderChoice) {
  const struct {
    const char* name;
    // Has to run before the engine starts, since the variables are read from the environment it is
    // given.
    std::function<fs::path(Sandbox&)> arrange;  // sets the variables, gives the expected folder
  } cases[] = {
      {"ORVANE_DATA_DIR with missing parents",
       [](Sandbox& b) {
         // None of the three folders exists yet, so the engine has to create the whole chain.
         b.set("ORVANE_DATA_DIR", (b.root() / "a" / "b" / "c").string());
         return b.root() / "a" / "b" / "c";
       }},
      {"ORVANE_DATA_DIR kept untrimmed",
       [](Sandbox& b) {
         b.set("ORVANE_DATA_DIR", (b.root() / " spaced ").string());
         return b.root() / " spaced ";
       }},
      {"ORVANE_DATA_DIR empty: the data home",
       [](Sandbox& b) {
         // Set but empty counts as not set, and the folder falls back to the data home.
         b.set("ORVANE_DATA_DIR", "");
         return b.data_home() / "Quindel" / "ORVANE";
       }},
      {"no ORVANE_DATA_DIR: the data home",
       [](Sandbox& b) {
         b.set("ORVANE_DATA_DIR", std::nullopt);
         return b.data_home() / "Quindel" / "ORVANE";
       }},
      {"no data home: under HOME",
       [](Sandbox& b) {
         b.set("ORVANE_DATA_DIR", std::nullopt);
         b.set("XDG_DATA_HOME", std::nullopt);
         return b.home() / ".local" / "share" / "Quindel" / "ORVANE";
       }},
      {"a relative data home is not used",
       [](Sandbox& b) {
         b.set("ORVANE_DATA_DIR", std::nullopt);
         b.set("XDG_DATA_HOME", "relative/share");
         return b.home() / ".local" / "share" / "Quindel" / "ORVANE";
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Sandbox box;
    const fs::path expected = tc.arrange(box);
    start(box);
    FrameClient c = connect(box.socket());
    EXPECT_EQ(call(c, 1, "system.info")["result"]["data_dir"], expected.string());
    EXPECT_TRUE(fs::is_directory(expected));
  }
}

TEST_F(Lifecycle, DataFolderThatCannotBeMadeFailsStartUp) {
  const fs::path file = box_.root() / "file";
  std::ofstream(file) << "not a folder";
  // First the path is itself a regular file, then it lies below one. Neither can become a folder.
  for (const fs::path& dir : {file, file / "below"}) {
    SCOPED_TRACE(dir.string());
    box_.set("ORVANE_DATA_DIR", dir.string());
    ChildProcess& e = launch(box_);
    auto status = e.wait_exit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    ASSERT_TRUE(e.wait_output_end());
    // Exactly one error line and exit code 1, without the engine ever having reported itself
    // ready.
    EXPECT_EQ(e.count_lines("ERROR"), 1u) << e.output();
    EXPECT_EQ(e.count_lines(kReadyLine), 0u) << e.output();
  }
}

TEST_F(Lifecycle, PipeNameFromTheEnvironment) {
  // The prefix is recognised only in its exact case: with PIPE in capitals the whole text is taken
  // as a bare name and gets the prefix in front. A name that is blank, unset or not UTF-8 gives
  // way to "orvane-" and the user name, where USERNAME is tried and USER serves when it is unset.
  const struct {
    const char* name;
    std::optional<std::string> pipe;  // ORVANE_PIPE; none: unset
    std::optional<std::string> username;
    std::optional<std::string> user;
    std::string endpoint;
  } cases[] = {
      {"bare name", "e2e-bare", std::nullopt, std::nullopt, R"(\\.\pipe\e2e-bare)"},
      {"full name", R"(\\.\pipe\e2e-full)", std::nullopt, std::nullopt, R"(\\.\pipe\e2e-full)"},
      {"prefix in other case", R"(\\.\PIPE\e2e)", std::nullopt, std::nullopt, R"(\\.\pipe\\\.\PIPE\e2e)"},
      {"slash in the name", "e2e/a", std::nullopt, std::nullopt, R"(\\.\pipe\e2e/a)"},
      {"blanks around a name kept", " e2e ", std::nullopt, std::nullopt, R"(\\.\pipe\ e2e )"},
      {"blank: user name", "  \t", "e2e-user", std::nullopt, R"(\\.\pipe\orvane-e2e-user)"},
      {"unset: user name", std::nullopt, "e2e-user", std::nullopt, R"(\\.\pipe\orvane-e2e-user)"},
      {"not UTF-8: user name", "\xff\xfe", "e2e-user", std::nullopt, R"(\\.\pipe\orvane-e2e-user)"},
      {"unset, no USERNAME: USER", std::nullopt, std::nullopt, "e2e-login", R"(\\.\pipe\orvane-e2e-login)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Sandbox box;
    box.set("ORVANE_PIPE", tc.pipe);
    // Both user variables are set or removed in each case, so that the names on the machine
    // running the test cannot leak in.
    box.set("USERNAME", tc.username);
    box.set("USER", tc.user);
    ChildProcess& e = start(box);
    EXPECT_EQ(e.count_lines("orvaned ready endpoint=" + tc.endpoint), 1u) << e.output();
    FrameClient c = connect(box.socket_for(tc.endpoint));
    EXPECT_EQ(call(c, 1, "system.info")["result"]["os"], "linux");
  }
}

TEST_F(Lifecycle, ConsoleColours) {
  const struct {
    std::optional<std::string> no_color;
    bool colour;
  } cases[] = {{"1", false}, {"0", false}, {"", true}, {std::nullopt, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.no_color ? "NO_COLOR=\"" + *tc.no_color + "\"" : "NO_COLOR unset");
    Sandbox box;
    box.set("NO_COLOR", tc.no_color);
    ChildProcess& e = start(box);
    // Every colour sequence starts with the escape byte, so its presence anywhere in the output
    // decides.
    EXPECT_EQ(e.output().find('\x1b') != std::string::npos, tc.colour) << e.output();
  }
}

TEST_F(Lifecycle, ClientsThatVanishDoNotHarmTheEngine) {
  ChildProcess& e = start();
  {
    FrameClient c = connect();  // half a frame, then gone
    // The header promises 100 bytes and only ten follow before the block closes the client.
    ASSERT_TRUE(c.write_all(orvane::test::frame_header(100) + "0123456789"));
  }
  {
    FrameClient c = connect();  // half a header
    // The length is given because the second byte is zero, which would otherwise end the text
    // after one byte.
    ASSERT_TRUE(c.write_all(std::string_view("\x05\x00", 2)));
  }
  {
    FrameClient c = connect();  // nothing at all
  }
  {
    // Many requests and gone before reading: the replies meet a closed socket.
    FrameClient c = connect();
    std::string many;
    for (int i = 0; i < 200; ++i) many += orvane::test::frame(dump(request(i, "system.info")));
    // All 200 requests are written and no reply is read before the block ends and the connection
    // closes.
    ASSERT_TRUE(c.write_all(many));
  }
  {
    FrameClient c = connect();  // a subscriber that never reads
    ASSERT_TRUE(c.send(request(1, "events.subscribe")));
    FrameClient sender = connect();
    // Gives the engine an event to deliver to the subscriber, which has not even read the reply to
    // its subscription.
    ASSERT_EQ(call(sender, 2, "ui.open", parse(R"({"screen":"add"})"))["result"], kOk);
  }
  FrameClient c = connect();
  EXPECT_EQ(call(c, 1, "system.info")["result"]["os"], "linux");
  EXPECT_FALSE(e.wait_exit(std::chrono::milliseconds(0)));
}

TEST_F(Lifecycle, ClientsComingAndGoingOnManyThreadsLeaveItServing) {
  ChildProcess& e = start();
  // The deadline is an absolute time, so it covers the whole run and not each connection.
  const auto tally = orvane::test::churn(box_.socket(), 8, 100, Clock::now() + kDeadline);
  EXPECT_EQ(tally.failures, 0u) << tally.first_failure;
  FrameClient c = connect();
  EXPECT_EQ(call(c, 1, "system.info")["result"]["os"], "linux");
  EXPECT_FALSE(e.wait_exit(std::chrono::milliseconds(0)));
}

// ---- descriptor limits ----

std::size_t open_descriptors(pid_t pid) {
  // The kernel lists one entry for each open descriptor. Reading another process's list does not
  // disturb the count, as the iterator's own descriptor belongs to the test.
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

rlimit descriptor_limit(pid_t pid) {
  rlimit limit{};
  // With no new limit given, prlimit only reports the current one. A pid of 0 stands for the
  // calling process.
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) throw std::runtime_error(std::strerror(errno));
  return limit;
}

// Lowers the soft limit of another process, keeping its hard one; the limit it had comes back.
rlimit lower_soft_descriptor_limit(pid_t pid, rlim_t soft) {
  const rlimit had = descriptor_limit(pid);
  // Keeping the hard limit matters: an unprivileged process can raise the soft one again only up
  // to there. Descriptors that are already open stay open, and only new ones are refused.
  const rlimit low{soft, had.rlim_max};
  if (::prlimit(pid, RLIMIT_NOFILE, &low, nullptr) != 0) throw std::runtime_error(std::strerror(errno));
  return had;
}

void set_descriptor_limit(pid_t pid, const rlimit& limit) {
  if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) throw std::runtime_error(std::strerror(errno));
}

// Lowers this process's soft limit while it lives; children started meanwhile inherit it.
class ScopedSoftDescriptorLimit {
 public:
  // The old limit is read before the change, so the destructor can put it back.
  explicit ScopedSoftDescriptorLimit(rlim_t soft) : saved_(descriptor_limit(0)) {
    rlimit low = saved_;
    low.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error(std::strerror(errno));
  }
  // Going back up needs no privilege, since the hard limit was left alone.
  ~ScopedSoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_;
};

TEST_F(Lifecycle, SoftDescriptorLimitIsRaisedToTheHardOne) {
  const rlim_t hard = descriptor_limit(0).rlim_max;
  // With a hard limit of 64 or less there would be no room to see the soft one being raised.
  if (hard <= 64) GTEST_SKIP() << "the hard descriptor limit is only " << hard;
  // A pointer, because the engine is launched inside the block below and examined after it.
  ChildProcess* e = nullptr;
  {
    ScopedSoftDescriptorLimit low(64);
    // The child inherits the limit as it is started. Leaving the block gives the test process its
    // own limit back before the wait.
    e = &launch(box_);
  }
  // Reading the limit earlier could catch the engine before it had raised it.
  ASSERT_TRUE(e->wait_for_line(kReadyLine)) << e->output();
  EXPECT_EQ(descriptor_limit(e->pid()).rlim_cur, hard);
}

// GLib aborts the process when it finds no descriptor for its worker thread's wake-up; the engine
// starts that thread with its first metered-network check, which runs once the setting is on.
bool has_thread(pid_t pid, std::string_view name) {
  // Each entry is one thread, and its comm file holds the name with a newline, which getline
  // removes. A thread that ends between listing and opening fails to read and is passed over.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

TEST_F(Lifecycle, RunningOutOfDescriptorsOnlyKeepsNewClientsWaiting) {
  ChildProcess& e = start();
  {
    FrameClient c = connect();
    // Turns on the metered-network check, so that GLib's thread has its descriptors before the
    // limit drops and the shortage meets only the accepting of clients.
    const auto set = call(c, 1, "settings.set", Value{{"values", {{"speed.pause_on_metered", true}}}});
    ASSERT_TRUE(set.contains("result")) << dump(set);
  }
  ASSERT_TRUE(orvane::test::eventually([&] { return has_thread(e.pid(), "gmain"); }, "GLib's worker thread starts"));
  ASSERT_TRUE(has_thread(e.pid(), "gmain")) << "GLib's worker thread never started";
  // A limit a few descriptors over what the engine holds: the idle clients use them up, and the
  // rest wait in the backlog.
  const rlimit raised = lower_soft_descriptor_limit(e.pid(), open_descriptors(e.pid()) + 8);
  std::vector<FrameClient> idle;
  // 40 clients against roughly 8 free descriptors. connect() succeeds even for those not yet
  // accepted, as the kernel queues them in the backlog.
  for (int i = 0; i < 40; ++i) idle.push_back(connect());
  // Proof that the shortage was really reached. Without this line the rest would pass with nothing
  // tested.
  ASSERT_TRUE(e.wait_for_line("accepting a client failed")) << e.output();

  // Descriptors come back. The limit goes back up too: what the engine opens after the count above
  // (GLib's descriptors among them) could leave it one free slot, and the backlog would then clear
  // at one closed client per retry, slower than a reply is waited for.
  idle.clear();
  set_descriptor_limit(e.pid(), raised);
  FrameClient c = connect();
  EXPECT_EQ(call(c, 1, "system.info")["result"]["os"], "linux");
  EXPECT_FALSE(e.wait_exit(std::chrono::milliseconds(0)));
}

// The first clients of an engine reach socket loops that have served nobody yet: with no descriptor
// to spare, they wait like any other client instead of taking the engine down.
TEST_F(Lifecycle, NoDescriptorFreeBeforeTheFirstClientsOnlyKeepsThemWaiting) {
  ChildProcess& e = start();
  // The limit equals the number already open, so there is no descriptor to spare for the first
  // client.
  const rlimit raised = lower_soft_descriptor_limit(e.pid(), open_descriptors(e.pid()));
  std::vector<FrameClient> waiting;
  // These connections succeed in the kernel's backlog while the engine is still unable to accept
  // them.
  for (int i = 0; i < 8; ++i) waiting.push_back(connect());
  ASSERT_TRUE(e.wait_for_line("accepting a client failed")) << e.output();
  EXPECT_FALSE(e.wait_exit(std::chrono::milliseconds(0))) << e.output();

  set_descriptor_limit(e.pid(), raised);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    // The same connections made during the shortage are now answered: they were kept waiting, not
    // dropped.
    EXPECT_EQ(call(waiting[i], static_cast<int>(i), "system.info")["result"]["os"], "linux") << "client " << i;
  }
  EXPECT_FALSE(e.wait_exit(std::chrono::milliseconds(0))) << e.output();
}

TEST_F(Lifecycle, RequestOfAClientThatLeftStillRuns) {
  start();
  {
    FrameClient c = connect();
    // The client closes right after sending and never reads, so its request's effect has to be
    // observed through another connection.
    ASSERT_TRUE(c.send(request(1, "system.uiReady")));
  }
  FrameClient c = connect();
  Value at;
  int id = 1;
  EXPECT_TRUE(orvane::test::eventually(
      [&] {
        at = call(c, ++id, "system.info")["result"]["ui_ready_at"];
        return !at.is_null();
      },
      "the request of the client that left takes effect"));
  EXPECT_TRUE(at.is_number_integer()) << dump(at);
}

TEST_F(Lifecycle, ManyClientsAtOnceEachGetTheirOwnReply) {
  start();
  std::vector<FrameClient> clients;
  for (int i = 0; i < 32; ++i) clients.push_back(connect());
  // All requests go out before any reply is read, so the engine has the 32 clients to serve at the
  // same time.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(clients[i].send(request("client " + std::to_string(i), "system.info")));
  for (int i = 0; i < 32; ++i) {
    auto ex = await_reply(clients[i], "client " + std::to_string(i));
    // front() on an empty list is never reached, because gtest evaluates the streamed text only
    // when the check fails.
    EXPECT_TRUE(ex.before.empty()) << dump(ex.before.front());
    EXPECT_EQ(ex.reply["result"]["os"], "linux");
  }
}

// The engine serves at most 256 clients at once; the next one waits in the socket's backlog, its
// request unread, until one of them leaves. A burst of connections then holds no more than that.
TEST_F(Lifecycle, ClientsBeyondTheBoundWaitInTheBacklogUntilOneLeaves) {
  // Has to match the engine's own bound: a higher one there would serve the waiting client early,
  // a lower one would leave the last of these without a reply.
  constexpr int kServedAtOnce = 256;
  start();
  std::vector<FrameClient> held;
  // One at a time, each answered before the next connects: the backlog never fills.
  for (int i = 0; i < kServedAtOnce; ++i) {
    held.push_back(connect());
    ASSERT_EQ(call(held.back(), 1, "system.info")["result"]["os"], "linux") << "client " << i;
  }
  // The 257th client: connecting and sending both succeed, because the kernel holds them until the
  // engine accepts.
  FrameClient waiting = connect();
  ASSERT_TRUE(waiting.send(request(2, "system.info")));
  // A served client's request goes through the engine after the waiting one's was sent.
  ASSERT_EQ(call(held.front(), 3, "system.info")["result"]["os"], "linux");
  // A timeout is the wanted outcome: no bytes, but no close either. The call just before gave the
  // engine a chance to answer too early.
  const auto early = waiting.read_frame(std::chrono::milliseconds(0));
  EXPECT_EQ(early.kind, FrameClient::Read::Kind::timeout) << early.describe();
  held.pop_back();  // one leaves: the waiting client takes its place
  EXPECT_EQ(await_reply(waiting, 2).reply["result"]["os"], "linux");
}

// ---- who may connect ----

TEST_F(Access, SocketIsPrivateWhateverTheUmask) {
  const struct {
    const char* name;
    mode_t umask;
    std::optional<mode_t> folder_left_as;  // the engine's folder made beforehand with this mode
  } cases[] = {
      {"fresh, umask 022", 022, std::nullopt},
      {"fresh, umask 0", 0, std::nullopt},
      {"folder left 0755", 022, 0755},
      {"folder left 0777, umask 0", 0, 0777},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Sandbox box;
    {
      // The engine inherits this umask when it starts, and the test's own comes back at the end of
      // the block.
      ScopedUmask mask(tc.umask);
      if (tc.folder_left_as) {
        ASSERT_EQ(::mkdir(box.socket_dir().c_str(), 0700), 0);
        // chmod sets the mode outright, whereas a mode passed to mkdir is cut by the umask: 0777
        // under 022 would become 0755.
        ASSERT_EQ(::chmod(box.socket_dir().c_str(), *tc.folder_left_as), 0);
      }
      start(box);
    }
    struct stat dir {};
    // lstat does not follow links, so a symbolic link in place of the folder would fail the type
    // check.
    ASSERT_EQ(::lstat(box.socket_dir().c_str(), &dir), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    // The same 0700 in all four cases, so a folder that was left open to others must have been
    // tightened.
    EXPECT_EQ(mode_of(dir), 0700u) << std::oct << mode_of(dir);
    EXPECT_EQ(dir.st_uid, ::geteuid());

    struct stat sock {};
    ASSERT_EQ(::lstat(box.socket().c_str(), &sock), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    EXPECT_EQ(mode_of(sock), 0600u) << std::oct << mode_of(sock);
    EXPECT_EQ(sock.st_uid, ::geteuid());

    struct stat lock {};
    ASSERT_EQ(::lstat(orvane::platform::lock_path(box.socket()).c_str(), &lock), 0) << std::strerror(errno);
    // Only the group and other bits have to be zero; the owner's bits are left open.
    EXPECT_EQ(mode_of(lock) & 077, 0u) << std::oct << mode_of(lock);
  }
}

// What a client of another uid met, told by its exit code.
enum StrangerOutcome : int {
  // Numbered from 20 up to 26 for kReadFailed, so that an ordinary exit code such as 0 or 1
  // matches none of them.
  kCouldNotSwitch = 20,
  kConnectDenied,
  kConnectFailed,
  kClosedWithoutReply,
  kGotBytes,
  kNoAnswer,
  kReadFailed,
};

constexpr uid_t kNobody = 65534;

std::string describe_outcome(int status) {
  // An exit code exists only if the child ended by itself. After a signal the raw status is shown
  // instead.
  if (!WIFEXITED(status)) return "the child died: wait status " + std::to_string(status);
  switch (WEXITSTATUS(status)) {
    case kCouldNotSwitch: return "could not switch to uid 65534";
    case kConnectDenied: return "connect: permission denied";
    case kConnectFailed: return "connect failed otherwise";
    case kClosedWithoutReply: return "connected, then closed without a reply";
    case kGotBytes: return "connected and answered";
    case kNoAnswer: return "connected, neither answer nor close before the deadline";
    case kReadFailed: return "connected, then a read error";
  }
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

// Forks a child that becomes uid/gid 65534, connects to `socket`, sends a request and reads.
// Between fork and exit the child makes only system calls.
int connect_as_stranger(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket.native();
  // The address was zeroed, so a path shorter than the array stays zero-terminated; one that fills
  // it completely is refused.
  if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, p.data(), p.size());
  // The frame and the timeout are made before the fork, because building them allocates memory,
  // which the child must not do.
  const std::string bytes = orvane::test::frame(dump(request(1, "system.info")));
  const int timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline).count());

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // Groups and gid are given up before the uid, since a process that is no longer root may not
  // change them. Each outcome leaves through _exit, which skips the test program's exit handlers
  // and buffers.
  if (pid == 0) {
    // Raw calls: the child of a threaded process has one thread and must not take glibc's locks.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
      ::_exit(kCouldNotSwitch);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(errno == EACCES ? kConnectDenied : kConnectFailed);
    }
    // The engine may already have closed: a failed send is not the point.
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // POLLIN also reports a closed peer, so the wait ends on an answer and on a close alike, and
    // the read tells them apart.
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) ::_exit(kNoAnswer);
    char byte;
    const ssize_t n = ::read(fd, &byte, 1);
    // A close shows as zero bytes, or as a connection reset when the engine closed with the
    // request still unread. Both count as closed without a reply.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ::_exit(kClosedWithoutReply);
    ::_exit(n > 0 ? kGotBytes : kReadFailed);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal may interrupt the wait, which is then simply repeated.
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // The raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS or given to
  // describe_outcome.
  return status;
}

// Entering a folder needs the search bit on it and on each one above: for /tmp/x it checks /tmp/x,
// /tmp and /. A folder that cannot be examined counts as closed.
bool others_can_enter(const fs::path& dir) {
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    // The parent of the root is the root itself, so without this the loop would never end.
    if (p == p.root_path()) break;
  }
  return true;
}

TEST_F(Access, StrangerCannotReachThePrivateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a client under another uid";
  start();
  const int status = connect_as_stranger(box_.socket());
  // The 0700 folder stops the connect itself, so the engine never sees this client.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kConnectDenied) << describe_outcome(status);
}

TEST_F(Access, EngineClosesAStrangersConnectionWithoutReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a client under another uid";
  // Only the folders from the sandbox's root down are opened below. Those above it are left as
  // they are and have to let others through already.
  if (!others_can_enter(box_.root().parent_path())) {
    GTEST_SKIP() << "other users cannot enter " << box_.root().parent_path() << ", so no stranger reaches the socket";
  }
  start();
  // Connected before the permissions change, so the test can show later that the stranger did not
  // disturb an open connection.
  FrameClient own = connect();
  ASSERT_EQ(call(own, 1, "system.info")["result"]["os"], "linux");

  // Open the way, so that only the engine's own check of the peer stands between.
  for (const fs::path& dir : {box_.root(), box_.runtime_dir(), box_.socket_dir()}) {
    // 0711 lets others pass through a folder without listing it, which is all a connect by full
    // path needs.
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0) << dir;
  }
  // Connecting to a Unix socket needs write permission on its file, which the engine's 0600 does
  // not give to others.
  ASSERT_EQ(::chmod(box_.socket().c_str(), 0666), 0);

  const int status = connect_as_stranger(box_.socket());
  // Connected and then closed: permission denied here would mean that the way was not open, and
  // any byte received that the engine had answered.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kClosedWithoutReply) << describe_outcome(status);

  // Root and the engine's own user are still served, on an open and on a new connection.
  EXPECT_EQ(call(own, 2, "system.info")["result"]["os"], "linux");
  FrameClient again = connect();
  EXPECT_EQ(call(again, 3, "system.info")["result"]["os"], "linux");
}

}  // namespace
