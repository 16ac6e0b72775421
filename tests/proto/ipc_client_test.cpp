// The client end of a connection against a scripted engine on the other end of a socket pair:
// replies matched by id, and results handed over as text without being read.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "proto/client/frame_io.hpp"
#include "proto/client/ipc_client.hpp"

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using orvane::proto::IpcClient;
using orvane::proto::result_frame;

struct FrameCase {
  const char* name;
  std::string_view body;
  std::optional<std::uint64_t> id;  // none: not the engine's form of a result
  std::string_view result;
};

TEST(ResultFrame, OnlyTheEnginesFormOfASuccessIsCutOut) {
  const FrameCase cases[] = {
      {"a result object", R"({"id":7,"jsonrpc":"2.0","result":{"items":[],"total":0}})", 7, R"({"items":[],"total":0})"},
      {"a result of null", R"({"id":12,"jsonrpc":"2.0","result":null})", 12, "null"},
      {"a text result keeps its escapes", R"({"id":3,"jsonrpc":"2.0","result":"a\"}\u00e9"})", 3, R"("a\"}\u00e9")"},
      {"an id of 19 digits", R"({"id":9223372036854775807,"jsonrpc":"2.0","result":1})", 9223372036854775807ull, "1"},
      {"an id of 20 digits, read as JSON instead", R"({"id":18446744073709551615,"jsonrpc":"2.0","result":1})", std::nullopt, ""},
      {"an error reply", R"({"error":{"code":-32601,"message":"x"},"id":4,"jsonrpc":"2.0"})", std::nullopt, ""},
      {"members in another order", R"({"jsonrpc":"2.0","id":4,"result":1})", std::nullopt, ""},
      {"blanks between members", R"({"id": 4,"jsonrpc":"2.0","result":1})", std::nullopt, ""},
      {"an id with a leading zero", R"({"id":04,"jsonrpc":"2.0","result":1})", std::nullopt, ""},
      {"a negative id", R"({"id":-4,"jsonrpc":"2.0","result":1})", std::nullopt, ""},
      {"an id of null", R"({"id":null,"jsonrpc":"2.0","result":1})", std::nullopt, ""},
      {"no result after the head", R"({"id":4,"jsonrpc":"2.0","result":})", std::nullopt, ""},
      {"a frame cut short", R"({"id":4,"jsonrpc":"2.0","result":[1,2)", std::nullopt, ""},
      {"an event", R"({"jsonrpc":"2.0","method":"event","params":{}})", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto frame = result_frame(c.body);
    ASSERT_EQ(frame.has_value(), c.id.has_value()) << c.name;
    if (!frame) continue;
    EXPECT_EQ(frame->id, *c.id) << c.name;
    EXPECT_EQ(c.body.substr(frame->result_at, frame->result_size), c.result) << c.name;
  }
}

// An engine that answers each request with the frame `answer` makes of its id.
class ScriptedEngine : public ::testing::Test {
 protected:
  ScriptedEngine() : engine_(io_) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    engine_.assign(stream_protocol(), fds[0]);
    client_.emplace(io_.get_executor(), fds[1]);
  }

  // Serves `count` requests, in the order the replies are given back by `order` (indexes into the
  // requests as they came).
  void serve(std::vector<std::function<std::string(std::uint64_t id)>> answers, std::vector<std::size_t> order) {
    asio::co_spawn(io_, answer_all(std::move(answers), std::move(order)), asio::detached);
  }

  // The arguments live in the coroutine's frame, not in a lambda's captures.
  asio::awaitable<void> answer_all(std::vector<std::function<std::string(std::uint64_t id)>> answers,
                                   std::vector<std::size_t> order) {
    std::vector<std::uint64_t> ids;
    std::string body;
    while (ids.size() < answers.size()) {
      // Not in the loop's condition: g++ 12 waits on a co_await there even when the test before
      // it is false.
      if (!co_await orvane::proto::read_frame(engine_, body)) co_return;
      ids.push_back(orvane::json::parse(body)->at("id").get<std::uint64_t>());
    }
    for (std::size_t at : order) {
      const std::string reply = answers[at](ids[at]);
      const auto header = orvane::proto::frame_header(reply.size());
      co_await asio::async_write(engine_, std::array{asio::buffer(header), asio::buffer(reply)}, asio::use_awaitable);
    }
    engine_.close();
  }

  // One caller is done; after the last the client goes, and with it its tasks.
  void done() {
    if (--callers_ == 0) client_.reset();
  }

  asio::io_context io_;
  stream_protocol::socket engine_;
  std::optional<IpcClient> client_;
  int callers_ = 0;
};

std::string engine_form(std::uint64_t id, std::string_view result) {
  return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":" + std::string(result) + "}";
}

TEST_F(ScriptedEngine, EachCallerGetsItsReplyInTheFormItAskedFor) {
  // Kept byte for byte: blanks, escapes and key order the page would see differently if the
  // result were read and written out again.
  const std::string list = R"({"total":2, "items":[{"id":"a","filename":"caf\u00e9.bin"},{"id":"b"}]})";
  serve(
      {
          [&](std::uint64_t id) { return engine_form(id, list); },
          [&](std::uint64_t id) { return engine_form(id, R"({"b":1,  "a":[true]})"); },
          [&](std::uint64_t id) { return R"({"jsonrpc":"2.0","result":{"b":1,"a":2},"id":)" + std::to_string(id) + "}"; },
          [&](std::uint64_t id) { return R"({"error":{"code":-32602,"message":"bad"},"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0"})"; },
          [&](std::uint64_t id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0"})"; },
      },
      {4, 3, 2, 1, 0});  // answered last first

  std::optional<orvane::proto::TextResult> as_text, other_order, error_text, no_result;
  std::optional<orvane::proto::CallResult> as_value;
  auto run = [this]<class R>(std::optional<R>& into, std::string method) -> asio::awaitable<void> {
    if constexpr (std::is_same_v<R, orvane::proto::TextResult>) {
      into = co_await client_->call_text(std::move(method), orvane::json::Value::object());
    } else {
      into = co_await client_->call(std::move(method), orvane::json::Value::object());
    }
    done();
  };
  // Sent in this order, so the engine's requests come in this order too.
  callers_ = 5;
  asio::co_spawn(io_, run(as_text, "download.list"), asio::detached);
  asio::co_spawn(io_, run(as_value, "settings.get"), asio::detached);
  asio::co_spawn(io_, run(other_order, "queue.list"), asio::detached);
  asio::co_spawn(io_, run(error_text, "download.get"), asio::detached);
  asio::co_spawn(io_, run(no_result, "system.uiReady"), asio::detached);
  io_.run();

  ASSERT_TRUE(as_text && *as_text);
  EXPECT_EQ(**as_text, list);
  ASSERT_TRUE(as_value && *as_value);
  EXPECT_EQ(**as_value, orvane::json::parse(R"({"a":[true],"b":1})").value());
  // Not the engine's form: read, and written out as JSON.
  ASSERT_TRUE(other_order && *other_order);
  EXPECT_EQ(**other_order, R"({"a":2,"b":1})");
  ASSERT_TRUE(error_text && !*error_text);
  EXPECT_EQ(error_text->error().code, -32602);
  EXPECT_EQ(error_text->error().message, "bad");
  ASSERT_TRUE(no_result && *no_result);
  EXPECT_EQ(**no_result, "null");
}

TEST_F(ScriptedEngine, ACallerOfTextStillLearnsOfALostConnection) {
  std::optional<orvane::proto::TextResult> got;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        got = co_await client_->call_text("download.list", orvane::json::Value::object());
        client_.reset();
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::string body;
        (void)co_await orvane::proto::read_frame(engine_, body);
        engine_.close();
      },
      asio::detached);
  io_.run();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().code, orvane::proto::kDisconnectedCode);
}

}  // namespace
