// The shared client and the progress wait, in process, against the Python fake engine.

#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include "cli/lookups.hpp"
#include "platform/local_socket.hpp"
#include "proto/client/engine_start.hpp"
#include "tests/cli/harness.hpp"
#include "tests/support/scoped_env.hpp"

namespace orvane::test {
namespace {

namespace asio = boost::asio;
using json::Value;
using proto::IpcClient;

// Runs `routine` to its end, or gives up at kDeadline (nullopt); the connection tasks it leaves
// behind are dropped with the loop.
template <class T, class F>
std::optional<T> run_routine_bounded(F routine) {
  asio::io_context io(1);
  std::optional<T> out;
  auto main = [&]() -> asio::awaitable<void> {
    out.emplace(co_await routine());
    io.stop();
  };
  asio::co_spawn(io, main, asio::detached);
  asio::steady_timer guard(io, kDeadline);
  guard.async_wait([&](boost::system::error_code) { io.stop(); });
  io.run();
  return out;
}

template <class T, class F>
T run_routine(F routine) {
  auto out = run_routine_bounded<T>(std::move(routine));
  if (!out) throw std::runtime_error("the routine had not ended by the deadline");
  return std::move(*out);
}

class ClientTest : public testing::Test {
 protected:
  Sandbox sandbox_;
  ScopedEnv pipe_{"ORVANE_PIPE", sandbox_.pipe()};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", sandbox_.runtime_dir().string()};
};

TEST(RpcErrorMember, DecodedOrReplacedByItsText) {
  struct Case {
    std::string member;
    proto::RpcError expected;
  };
  const std::vector<Case> cases = {
      {R"({"code":-32601,"message":"unknown method: x","reason":null})", {-32601, "unknown method: x", std::nullopt}},
      {R"({"code":-32601,"message":"m"})", {-32601, "m", std::nullopt}},
      {R"({"code":-32000,"extra":[{}],"message":"not found: a","reason":"not_found"})", {-32000, "not found: a", "not_found"}},
      {R"([-32000,"disk full","disk_full"])", {-32000, "disk full", "disk_full"}},
      {R"([-32000,"disk full"])", {-32000, R"([-32000,"disk full"])", std::nullopt}},
      {R"([-32000,"a",null,1])", {-32000, R"([-32000,"a",null,1])", std::nullopt}},
      {R"({"message":"only"})", {-32000, R"({"message":"only"})", std::nullopt}},
      {R"("text")", {-32000, R"("text")", std::nullopt}},
      {"null", {-32000, "null", std::nullopt}},
      {R"({"code":1.5,"message":"m"})", {-32000, R"({"code":1.5,"message":"m"})", std::nullopt}},
      {R"({"code":9223372036854775808,"message":"m"})", {-32000, R"({"code":9223372036854775808,"message":"m"})", std::nullopt}},
      {R"({"code":1,"message":"m","reason":5})", {-32000, R"({"code":1,"message":"m","reason":5})", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::rpc_error_from_member(*json::parse(c.member)), c.expected) << c.member;
}

TEST_F(ClientTest, CallsCountFromOneAndEventsWaitToBeTaken) {
  FakeEngine engine(sandbox_, *json::parse(R"({"events":[{"type":"speed.total","speed":5}],"after_events":"close",
      "replies":{"download.pause":{"error":{"code":-32000,"message":"m","reason":"r"}}}})"));
  struct Seen {
    proto::CallResult first, second, after_close;
    std::vector<Value> events;
    bool second_take_empty = false;
  };
  auto seen = run_routine<Seen>([&]() -> asio::awaitable<Seen> {
    auto client = co_await IpcClient::connect();
    EXPECT_TRUE(client) << client.error().message();
    Seen s;
    s.first = co_await client->call("download.pause", Value::object());
    s.second = co_await client->call("events.subscribe", Value::object());
    auto events = client->take_events();
    s.second_take_empty = !client->take_events();
    for (;;) {
      auto e = co_await events->next();
      if (!e) break;
      s.events.push_back(*e);
    }
    s.after_close = co_await client->call("system.info", Value::object());
    co_return s;
  });
  EXPECT_EQ(seen.first.error(), (proto::RpcError{-32000, "m", "r"}));
  EXPECT_EQ(*seen.second, (Value{{"ok", true}}));
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0]["speed"], 5);
  EXPECT_TRUE(seen.second_take_empty);
  EXPECT_EQ(seen.after_close.error(), proto::disconnected_error());
  EXPECT_EQ(engine.raw_requests(),
            (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"download.pause","params":{}})",
                                      R"({"id":2,"jsonrpc":"2.0","method":"events.subscribe","params":{}})"}));
}

TEST_F(ClientTest, ConnectionLostWhileWaiting) {
  FakeEngine engine(sandbox_, {{"replies", {{"download.list", Value{{"close", true}}}, {"download.get", Value{{"no_result", true}}}}}});
  auto results = run_routine<std::vector<proto::CallResult>>([&]() -> asio::awaitable<std::vector<proto::CallResult>> {
    auto client = co_await IpcClient::connect();
    std::vector<proto::CallResult> out;
    out.push_back(co_await client->call("download.get", Value::object()));
    out.push_back(co_await client->call("download.list", Value::object()));
    out.push_back(co_await client->call("download.list", Value::object()));
    co_return out;
  });
  EXPECT_EQ(*results[0], Value());  // a reply without result is null
  EXPECT_EQ(results[1].error(), proto::disconnected_error());
  EXPECT_EQ(results[2].error(), proto::disconnected_error());
  EXPECT_EQ(results[1].error().message, "the ORVANE engine disconnected");
  EXPECT_EQ(results[1].error().code, -32099);
}

class WaitTest : public ClientTest {
 protected:
  // wait_with_progress for "0190-aa" with stdout and stderr on one stream, as a terminal shows them.
  std::optional<cli::CliResult<>> wait(std::chrono::milliseconds reread_after) {
    cli::Io io{screen_, screen_};
    cli::Options options;
    options.reread_after = reread_after;
    return run_routine_bounded<cli::CliResult<>>([&]() -> asio::awaitable<cli::CliResult<>> {
      auto client = co_await IpcClient::connect();
      co_return co_await cli::wait_with_progress(*client, "0190-aa", io, options);
    });
  }
  std::vector<std::string> methods(const FakeEngine& engine) const {
    std::vector<std::string> out;
    for (auto& r : engine.requests()) out.push_back(r["method"]);
    return out;
  }
  std::ostringstream screen_;
};

Value progress_of(std::string_view id, std::uint64_t downloaded, std::uint64_t size) {
  return Value{{"type", "download.progress"}, {"id", id},     {"downloaded", downloaded}, {"size", size},
               {"speed", 2048},              {"eta", 3},      {"connections", 4}};
}

TEST_F(WaitTest, RereadsTheDownloadWhenEventsGoMissing) {
  Value running = download("0190-aa", "downloading"), done = download("0190-aa", "completed", "g.bin");
  FakeEngine engine(sandbox_, {{"replies", {{"download.get", {Value{{"result", running}}, Value{{"result", running}},
                                                             Value{{"result", done}}}}}}});
  auto outcome = wait(std::chrono::milliseconds(10));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error().message;
  EXPECT_EQ(screen_.str(), "\r100.0%  0 B / 0 B  0 B/s  eta 0:00  \u00d70   \n/downloads/g.bin\n");
  EXPECT_EQ(methods(engine), (std::vector<std::string>{"events.subscribe", "download.get", "download.get", "download.get"}));
}

TEST_F(WaitTest, OtherDownloadsEventsDoNotPutTheRereadOff) {
  Value running = download("0190-aa", "downloading"), done = download("0190-aa", "completed", "g.bin", 10, 10);
  FakeEngine engine(sandbox_, {{"replies", {{"download.get", {Value{{"result", running}}, Value{{"result", done}}}}}},
                               {"tick_events", Value::array({progress_of("0190-bb", 1, 100)})},
                               {"tick_ms", 5}});
  auto outcome = wait(std::chrono::milliseconds(200));
  ASSERT_TRUE(outcome) << "never re-read while another download's events came in";
  EXPECT_TRUE(*outcome) << outcome->error().message;
  EXPECT_EQ(screen_.str(), "\r100.0%  10 B / 10 B  0 B/s  eta 0:00  \u00d70   \n/downloads/g.bin\n");
}

TEST_F(WaitTest, TheProgressLineEndsAtOneHundredPercentBeforeThePath) {
  Value done = download("0190-aa", "completed", "f.bin", 1024, 1024);
  FakeEngine engine(sandbox_, {{"downloads", Value::array({download("0190-aa", "downloading", "f.bin", 1024, 0)})},
                               {"events", Value::array({progress_of("0190-aa", 512, 1024),
                                                        Value{{"type", "download.updated"}, {"download", done}}})}});
  auto outcome = wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error().message;
  EXPECT_EQ(screen_.str(), "\r 50.0%  512 B / 1.0 KB  2.0 KB/s  eta 0:03  \u00d74   "
                           "\r100.0%  1.0 KB / 1.0 KB  2.0 KB/s  eta 0:00  \u00d74   \n/downloads/f.bin\n");
}

TEST_F(WaitTest, AConnectionLostWhileWaitingIsTheEngineGone) {
  const Value running = Value{{"result", download("0190-aa", "downloading")}};
  const Value close = Value{{"close", true}};
  struct Case {
    std::string name;
    Value replies;
  };
  const std::vector<Case> cases = {
      {"subscribing", {{"events.subscribe", close}}},
      {"reading the download", {{"download.get", close}}},
      {"re-reading the download", {{"download.get", {running, close}}}},
  };
  for (const auto& c : cases) {
    Sandbox sandbox;
    ScopedEnv pipe{"ORVANE_PIPE", sandbox.pipe()};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", sandbox.runtime_dir().string()};
    FakeEngine engine(sandbox, {{"replies", c.replies}});
    screen_.str("");
    auto outcome = wait(std::chrono::milliseconds(10));
    ASSERT_TRUE(outcome) << c.name;
    ASSERT_FALSE(*outcome) << c.name;
    EXPECT_EQ(outcome->error().message, "the engine disconnected") << c.name;
    EXPECT_EQ(outcome->error().code, cli::kExitUnreachable) << c.name;
  }
}

TEST_F(ClientTest, ConnectOrSpawn) {
  // The client itself must go before the loop it runs on.
  struct Outcome {
    std::expected<void, std::error_code> client;
    int spawns = 0;
  };
  auto connect = [](proto::StartPolicy policy) -> asio::awaitable<std::expected<void, std::error_code>> {
    auto c = co_await proto::connect_or_spawn(std::move(policy));
    if (!c) co_return std::unexpected(c.error());
    co_return std::expected<void, std::error_code>{};
  };
  // No engine, and the start fails: its error at once.
  auto failed = run_routine<Outcome>([&]() -> asio::awaitable<Outcome> {
    Outcome o{std::unexpected(std::error_code()), 0};
    proto::StartPolicy policy;
    policy.spawn = [&] { ++o.spawns; return std::make_error_code(std::errc::permission_denied); };
    o.client = co_await connect(policy);
    co_return o;
  });
  EXPECT_EQ(failed.client.error(), std::errc::permission_denied);
  EXPECT_EQ(failed.spawns, 1);

  // Started, but no socket ever appears: the last attempt's error after the retries.
  auto silent = run_routine<Outcome>([&]() -> asio::awaitable<Outcome> {
    Outcome o{std::unexpected(std::error_code()), 0};
    proto::StartPolicy policy{3, std::chrono::milliseconds(1), [&] { ++o.spawns; return std::error_code(); }};
    o.client = co_await connect(policy);
    co_return o;
  });
  EXPECT_EQ(silent.client.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(proto::os_error_text(silent.client.error()), "No such file or directory (os error 2)");

  // The engine appears after the start.
  std::unique_ptr<FakeEngine> engine;
  auto started = run_routine<Outcome>([&]() -> asio::awaitable<Outcome> {
    Outcome o{std::unexpected(std::error_code()), 0};
    proto::StartPolicy policy{50, std::chrono::milliseconds(10), [&] {
      ++o.spawns;
      engine = std::make_unique<FakeEngine>(sandbox_, Value::object());
      return std::error_code();
    }};
    o.client = co_await connect(policy);
    co_return o;
  });
  EXPECT_TRUE(started.client);
  EXPECT_EQ(started.spawns, 1);

  // Running already: nothing is started.
  auto running = run_routine<Outcome>([&]() -> asio::awaitable<Outcome> {
    Outcome o{std::unexpected(std::error_code()), 0};
    proto::StartPolicy policy{50, std::chrono::milliseconds(10), [&] { ++o.spawns; return std::error_code(); }};
    o.client = co_await connect(policy);
    co_return o;
  });
  EXPECT_TRUE(running.client);
  EXPECT_EQ(running.spawns, 0);
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

TEST_F(ClientTest, RepliesMatchTheirCallsInAnyOrder) {
  FakeEngine engine(sandbox_, *json::parse(R"({"replies":{
      "first":{"hold":true,"result":"one"},
      "second":{"result":"two","release":true}}})"));
  auto results = run_routine<std::vector<proto::CallResult>>([&]() -> asio::awaitable<std::vector<proto::CallResult>> {
    auto client = co_await IpcClient::connect();
    std::vector<proto::CallResult> out(2);
    int done = 0;
    auto executor = co_await asio::this_coro::executor;
    auto first = [&]() -> asio::awaitable<void> {
      out[0] = co_await client->call("first", Value::object());
      ++done;
    };
    asio::co_spawn(executor, first, asio::detached);
    co_await asio::post(executor, asio::use_awaitable);  // lets the first call go out first
    out[1] = co_await client->call("second", Value::object());
    ++done;
    // The first reply comes right behind the second.
    while (done < 2) {
      asio::steady_timer tick(executor, std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return out;
  });
  EXPECT_EQ(*results[0], Value("one"));
  EXPECT_EQ(*results[1], Value("two"));
  auto raw = engine.raw_requests();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], R"({"id":1,"jsonrpc":"2.0","method":"first","params":{}})");
  EXPECT_EQ(raw[1], R"({"id":2,"jsonrpc":"2.0","method":"second","params":{}})");
}

TEST_F(ClientTest, FramesThatAnswerNoCallAreSkipped) {
  FakeEngine engine(sandbox_, Value{{"replies", {{"download.get", Value{{"frames", {
      "", "not json", "[1,2]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x","reason":null}})",
      R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})", R"({"id":-1,"result":1})", R"({"id":1.5,"result":1})",
      R"({"id":"1","result":1})", R"({"id":18446744073709551616,"result":1})", R"({"jsonrpc":"2.0","method":"other"})",
      R"({"error":{"code":1,"message":"both","reason":null},"id":{id},"result":5})"}}}}}}});
  auto result = run_routine<proto::CallResult>([&]() -> asio::awaitable<proto::CallResult> {
    auto client = co_await IpcClient::connect();
    auto r = co_await client->call("download.get", Value::object());
    co_return r;
  });
  // A reply with both members fails by its error.
  EXPECT_EQ(result.error(), (proto::RpcError{1, "both", std::nullopt}));
}

TEST_F(ClientTest, AServerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  FakeEngine engine(sandbox_, Value{{"listen_as", 65534}});
  auto run = run_program(orvane_binary(), {"daemon", "status"}, sandbox_.environment());
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.err, "orvane: cannot reach the ORVANE engine: Permission denied (os error 13)\n");
  EXPECT_TRUE(engine.raw_requests().empty());
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

TEST_F(ClientTest, ABusyEngineIsWaitedFor) {
  FakeEngine engine(sandbox_, Value{{"backlog", 0}, {"accept_after_ms", 300}});
  // This connection fills the engine's queue until it starts accepting.
  auto first = platform::connect_unix(sandbox_.socket());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(platform::connect_unix(sandbox_.socket()).error(), std::errc::resource_unavailable_try_again);
  auto result = run_routine<proto::CallResult>([&]() -> asio::awaitable<proto::CallResult> {
    auto client = co_await IpcClient::connect();
    if (!client) co_return std::unexpected(proto::RpcError{0, client.error().message(), std::nullopt});
    auto r = co_await client->call("queue.list", Value::object());
    co_return r;
  });
  ::close(*first);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, Value::array());
}

}  // namespace
}  // namespace orvane::test
