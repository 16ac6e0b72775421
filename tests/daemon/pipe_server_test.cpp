// The socket server in this process, on a loop of several threads, behind a small engine of its
// own: a method that answers at once with a padded reply, and an event channel fed meanwhile.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "async/broadcast.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "daemon/pipe_server.hpp"
#include "platform/local_socket.hpp"
#include "tests/support/churn.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace orvane;
using test::Clock;
using test::FrameClient;
using test::kDeadline;
using namespace std::chrono_literals;

// A reply this long makes a backlog fast.
constexpr std::size_t kReplyPad = 1000;

using test::eventually;
using test::wait_until;

class PipeServer : public ::testing::Test {
 protected:
  PipeServer() : work_(asio::make_work_guard(io_)), acceptor_(io_) {
    auto fd = platform::listen_unix(socket_path());
    if (!fd) throw std::runtime_error("listen: " + fd.error().message());
    acceptor_.assign(stream_protocol(), *fd);
    backend_->call = [](std::string method, json::Value) -> asio::awaitable<core::RpcText> {
      co_return json::dump(json::Value{{"method", method}, {"pad", std::string(kReplyPad, '.')}});
    };
    backend_->events = &events_;
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~PipeServer() override {
    // The counts are the process's: the next test starts from none.
    wait_until([] { return daemon::pending_output() == 0 && daemon::backlog_bytes() == 0; });
    work_.reset();
    io_.stop();  // the connections still open go with the loop
    for (auto& t : threads_) t.join();
  }

  std::filesystem::path socket_path() const { return dir_.path() / "engine"; }

  FrameClient connect() {
    auto c = FrameClient::connect(socket_path());
    if (!c) throw std::runtime_error("connect: " + c.error().message());
    return std::move(*c);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, daemon::serve_pipe_connection(std::move(socket), backend_), asio::detached);
    }
  }

  test::TempDir dir_;
  core::BroadcastChannel<proto::Event> events_;
  std::shared_ptr<daemon::PipeBackend> backend_ = [] {
    auto backend = std::make_shared<daemon::PipeBackend>();
    // The engine's quick methods come from its method table; here one stands for them.
    backend->answered_at_once = [](std::string_view method) { return method == "system.info"; };
    return backend;
  }();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  stream_protocol::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

std::string request(std::size_t id) {
  return test::frame(R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":"system.info"})");
}

TEST_F(PipeServer, ClientsLeavingInEveryWayWhileEventsFlow) {
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop.load()) events_.send(proto::event::UiOpen{"add", json::Value()});
  });
  const auto tally = test::churn(socket_path(), 8, 150, Clock::now() + kDeadline);
  stop = true;
  feeder.join();
  EXPECT_EQ(tally.failures, 0u) << tally.first_failure;
  EXPECT_EQ(tally.connections, 8u * 150u);

  FrameClient c = connect();
  ASSERT_TRUE(c.write_all(request(7)));
  auto reply = c.read_message();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["id"], 7);
  // Whatever the gone clients left unsent is counted off.
  c.close();
  EXPECT_TRUE(eventually([] { return daemon::pending_output() == 0 && daemon::backlog_bytes() == 0; },
                         "nothing is left unsent"))
      << daemon::pending_output() << " bodies, " << daemon::backlog_bytes() << " backlog bytes";
}

// Replies are written as text around the result: the bytes must be those of the reply object.
TEST_F(PipeServer, RepliesAreTheCompactTextOfTheReplyObject) {
  backend_->call = [](std::string, json::Value params) -> asio::awaitable<core::RpcText> {
    co_return json::dump(json::Value{{"z", params}, {"a", json::Value::array({1, "\u00e9\n", nullptr})}});
  };
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases{
      {R"({"id":7,"jsonrpc":"2.0","method":"m","params":{"k":[true]}})",
       R"({"id":7,"jsonrpc":"2.0","result":{"a":[1,"\u00e9\n",null],"z":{"k":[true]}}})"},
      {R"({"id":"x\"y","jsonrpc":"2.0","method":"m"})",
       R"({"id":"x\"y","jsonrpc":"2.0","result":{"a":[1,"\u00e9\n",null],"z":null}})"},
  };
  FrameClient c = connect();
  for (const auto& one : cases) {
    ASSERT_TRUE(c.send_frame(one.request));
    auto got = c.read_frame();
    ASSERT_EQ(got.kind, FrameClient::Read::Kind::frame) << got.describe();
    auto expected = json::parse(one.reply);
    ASSERT_TRUE(expected) << one.reply;
    EXPECT_EQ(got.body, json::dump(*expected)) << one.request;
  }
}

TEST_F(PipeServer, ClientThatSendsWithoutReadingIsHeldBackThenGetsEveryReplyInOrder) {
  constexpr std::size_t kRequests = 10000;  // some 10 MiB of replies, far over the bound and the socket buffers
  FrameClient c = connect();
  std::atomic<bool> all_sent{false};
  std::thread writer([&] {
    std::string all;
    for (std::size_t i = 0; i < kRequests; ++i) all += request(i);
    all_sent = c.write_all(all);
  });

  ASSERT_TRUE(eventually([] { return daemon::held_back_connections() == 1; }, "one connection is held back"))
      << daemon::backlog_bytes() << " backlog bytes and still reading";
  EXPECT_FALSE(all_sent.load());
  // The bound, plus what the requests already running may add.
  EXPECT_LE(daemon::backlog_bytes(), daemon::kMaxBacklogBytes + daemon::kMaxBacklogRequests * 2 * kReplyPad);

  for (std::size_t i = 0; i < kRequests; ++i) {
    auto reply = c.read_message();
    ASSERT_TRUE(reply) << "reply " << i << ": " << reply.error();
    ASSERT_EQ((*reply)["id"], i);
  }
  writer.join();
  EXPECT_TRUE(all_sent.load());
  EXPECT_EQ(daemon::held_back_connections(), 0u);
}

TEST_F(PipeServer, HeldBackClientThatLeavesEndsItsConnection) {
  FrameClient c = connect();
  std::thread writer([&] {
    std::string all;
    for (std::size_t i = 0; i < 10000; ++i) all += request(i);
    c.write_all(all);
  });
  ASSERT_TRUE(eventually([] { return daemon::held_back_connections() == 1; }, "one connection is held back"));
  ::shutdown(c.fd(), SHUT_RDWR);
  writer.join();
  c.close();
  EXPECT_TRUE(eventually([] { return daemon::held_back_connections() == 0 && daemon::pending_output() == 0; },
                         "the held-back connection is let go and nothing is left unsent"));
  EXPECT_EQ(daemon::backlog_bytes(), 0u);
}

// Sends "download.add" as id 1, then "system.info" as ids 2 to `last`, and reads the replies of
// the latter: all of them, in order, before the first one's.
void slow_then_quick_replies(FrameClient& c, std::size_t last) {
  std::string all = test::frame(R"({"id":1,"jsonrpc":"2.0","method":"download.add"})");
  for (std::size_t i = 2; i <= last; ++i) all += request(i);
  ASSERT_TRUE(c.write_all(all));
  for (std::size_t i = 2; i <= last; ++i) {
    auto reply = c.read_message();
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ((*reply)["id"], i);
    EXPECT_EQ((*reply)["result"]["method"], "system.info");
  }
}

// The reader answers the quick methods itself; a request that waits must not hold up those after it.
TEST_F(PipeServer, QuickRequestsBehindOneThatWaitsAreAnsweredFirst) {
  core::CancellationToken gate;
  backend_->call = [&](std::string method, json::Value) -> asio::awaitable<core::RpcText> {
    if (method == "download.add") co_await core::wait_cancelled(gate);
    co_return json::dump(json::Value{{"method", method}});
  };
  FrameClient c = connect();
  ASSERT_NO_FATAL_FAILURE(slow_then_quick_replies(c, 40));
  gate.cancel();
  auto last = c.read_message();
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ((*last)["id"], 1);
  EXPECT_EQ((*last)["result"]["method"], "download.add");
}

// A thread running an io loop of its own, whose handlers may block until `release`.
class GatedWorker {
 public:
  GatedWorker() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  GatedWorker(const GatedWorker&) = delete;
  GatedWorker& operator=(const GatedWorker&) = delete;
  ~GatedWorker() {
    release();
    guard_.reset();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  bool on_it() const { return std::this_thread::get_id() == thread_.get_id(); }
  void wait_for_release() const { gate_.wait(); }
  void release() {
    if (!released_.exchange(true)) open_.set_value();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  std::atomic<bool> released_{false};
  std::thread thread_;  // last: starts once the rest is made
};

// With a work executor, a request not answered at once runs there: one that blocks its thread
// holds up neither the connection's reads nor the quick replies behind it, which stay on the
// connection's own executor.
TEST_F(PipeServer, ARequestThatBlocksItsThreadRunsOnTheWorkExecutor) {
  GatedWorker worker;
  std::atomic<bool> slow_on_worker{false};
  std::atomic<int> quick_on_worker{0};
  backend_->work = worker.executor();
  backend_->call = [&](std::string method, json::Value) -> asio::awaitable<core::RpcText> {
    if (method == "download.add") {
      slow_on_worker = worker.on_it();
      worker.wait_for_release();  // blocks the thread, as a long synchronous handler does
    } else if (worker.on_it()) {
      ++quick_on_worker;
    }
    co_return json::dump(json::Value{{"method", method}});
  };
  FrameClient c = connect();
  ASSERT_NO_FATAL_FAILURE(slow_then_quick_replies(c, 20));
  worker.release();
  auto last = c.read_message();
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ((*last)["id"], 1);
  EXPECT_EQ((*last)["result"]["method"], "download.add");
  EXPECT_TRUE(slow_on_worker.load());
  EXPECT_EQ(quick_on_worker.load(), 0);
}

TEST_F(PipeServer, OutputWrittenWaitsForTheReplyOfARequestStillRunning) {
  core::CancellationToken gate;
  std::promise<void> entered;
  backend_->call = [&](std::string method, json::Value) -> asio::awaitable<core::RpcText> {
    entered.set_value();
    co_await core::wait_cancelled(gate);
    co_return json::dump(json::Value{{"method", method}});
  };
  FrameClient c = connect();
  ASSERT_TRUE(c.write_all(request(1)));
  entered.get_future().wait();
  core::ManualTimers timers;
  auto timed_out = asio::co_spawn(io_, daemon::output_written(timers, timers.now() + 1s), asio::use_future);
  timers.advance(1s);
  EXPECT_FALSE(timed_out.get()) << "the request still runs";

  auto written = asio::co_spawn(io_, daemon::output_written(timers, timers.now() + 1s), asio::use_future);
  EXPECT_NE(written.wait_for(0s), std::future_status::ready);
  gate.cancel();
  auto reply = c.read_message();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["id"], 1);
  ASSERT_EQ(written.wait_for(kDeadline), std::future_status::ready) << "not woken by the write";
  EXPECT_TRUE(written.get());
}

}  // namespace
