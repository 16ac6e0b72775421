// The HTTP client against real peers on 127.0.0.1: the in-process server, tinyproxy, microsocks.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// g++ ships no header for the allocator's statistics; the runtime has the function.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/net_config/build.hpp"
#include "core/net/http_client.hpp"
#include "core/net/transport.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/proxies.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/wait.hpp"

namespace orvane::core::net {
namespace {

namespace asio = boost::asio;
using orvane::test::HttpServer;
using orvane::test::run_coro;

// What a test wants to know about one exchange.
struct Outcome {
  std::optional<proto::EngineError> error;  // of the send or of a read
  // Stays 0 when send fails, which tells a test that no head arrived.
  int status = 0;
  std::string body;
  std::string effective_url;
  std::vector<Header> headers;
};

// `dawdle`: how long the reader waits before its second read (a slow consumer).
asio::awaitable<Outcome> fetch(SharedHttpClient client, HttpRequest request, CancellationToken token = {},
                               std::chrono::milliseconds dawdle = {}) {
  Outcome out;
  auto response = co_await client->send(std::move(request), token);
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  // The head is copied before any body is read, so a transfer that fails midway still reports its
  // status.
  out.status = response->status();
  out.effective_url = response->effective_url();
  out.headers = response->headers();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int reads = 0;; ++reads) {
    // Waiting after the first chunk rather than before it means the transfer is already under way
    // when the reader goes quiet.
    if (reads == 1 && dawdle.count() > 0) {
      timer.expires_after(dawdle);
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto chunk = co_await response->read_chunk(token);
    if (!chunk) {
      out.error = chunk.error();
      co_return out;
    }
    // An empty chunk marks the end of the body; a failure is an error and has returned just above.
    if (chunk->empty()) break;
    out.body.append(*chunk);
  }
  co_return out;
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

SharedHttpClient client_with(ClientConfig config) { return std::make_shared<const HttpClient>(std::move(config)); }

// Gives each test a server and an io_context of its own. run wraps fetch in run_coro, so a test
// can treat a whole exchange as one blocking call and look at the Outcome afterwards.
class HttpClientTest : public ::testing::Test {
 protected:
  Outcome run(SharedHttpClient client, HttpRequest request, CancellationToken token = {}) {
    return run_coro(io_, fetch(std::move(client), std::move(request), std::move(token)));
  }

  // Members are destroyed in reverse order, so server_ has to stay above io_.
  HttpServer server_;
  asio::io_context io_;  // closes its connections before the server stops
};

TEST_F(HttpClientTest, BodyArrivesWholeAcrossManyChunks) {
  const std::size_t size = 5 * 1024 * 1024 + 17;
  auto out = run(static_http_client(), get(server_.url("/bytes?n=" + std::to_string(size))));
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body.size(), size);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 5 MiB bodies on a mismatch.
  EXPECT_TRUE(out.body == orvane::test::fixture_bytes(0, size));
}

TEST_F(HttpClientTest, RangeRequestGetsItsPart) {
  auto request = get(server_.url("/bytes?n=1000"));
  request.headers.push_back({"Range", "bytes=100-199"});
  auto out = run(static_http_client(), request);
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_EQ(out.status, 206);
  // fixture_bytes takes an offset and a length: the inclusive range 100-199 is 100 bytes from
  // offset 100.
  EXPECT_EQ(out.body, orvane::test::fixture_bytes(100, 100));
  bool content_range = false;
  for (const auto& h : out.headers) content_range |= h.name == "Content-Range" && h.value == "bytes 100-199/1000";
  EXPECT_TRUE(content_range);
}

TEST_F(HttpClientTest, SendsOurUserAgentAndNoContentCoding) {
  auto out = run(static_http_client(), get(server_.url("/echo")));
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_NE(out.body.find("User-Agent: ORVANE/1.0.8\n"), std::string::npos) << out.body;
  EXPECT_EQ(out.body.find("Accept-Encoding"), std::string::npos) << out.body;

  auto own = get(server_.url("/echo"));
  own.headers.push_back({"User-Agent", "custom/2"});
  out = run(static_http_client(), own);
  EXPECT_NE(out.body.find("User-Agent: custom/2\n"), std::string::npos) << out.body;
  // A caller's User-Agent replaces the default instead of being sent next to it.
  EXPECT_EQ(out.body.find("ORVANE"), std::string::npos) << out.body;
}

// An HTTP error status is left to the caller to judge; error is kept for exchanges that failed to
// deliver a response.
TEST_F(HttpClientTest, ErrorStatusIsAResponse) {
  auto out = run(static_http_client(), get(server_.url("/status?code=503")));
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_EQ(out.status, 503);
  EXPECT_EQ(out.body, "");
}

TEST_F(HttpClientTest, TenRedirectsAreFollowedTheEleventhIsRefused) {
  auto ten = run(static_http_client(), get(server_.url("/redirect?hops=10")));
  ASSERT_FALSE(ten.error) << ten.error->display();
  EXPECT_EQ(ten.status, 200);
  EXPECT_EQ(ten.body, "done");
  // Each hop points to the next lower count, so ten redirects end at hops=0, and effective_url
  // must name that last address, not the one asked for.
  EXPECT_EQ(ten.effective_url, server_.url("/redirect?hops=0"));
  // The head is the final hop's alone.
  for (const auto& h : ten.headers) EXPECT_NE(h.name, "Location");

  auto eleven = run(static_http_client(), get(server_.url("/redirect?hops=11")));
  ASSERT_TRUE(eleven.error);
  EXPECT_EQ(eleven.error->code(), "network");
  // Asking again would meet the same chain of redirects, so the failure isn't marked as worth a
  // retry.
  EXPECT_FALSE(eleven.error->is_transient());
}

TEST_F(HttpClientTest, RedirectsCanBeLeftToTheCaller) {
  auto request = get(server_.url("/redirect?hops=3"));
  request.follow_redirects = false;
  auto out = run(static_http_client(), request);
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_EQ(out.status, 302);
  bool location = false;
  // The Location value is passed on as the server sent it, still relative; resolving it is up to
  // the caller.
  for (const auto& h : out.headers) location |= h.name == "Location" && h.value == "/redirect?hops=2";
  EXPECT_TRUE(location);
}

TEST_F(HttpClientTest, StalledBodyEndsWithTimeout) {
  ClientConfig config;
  config.read_timeout = std::chrono::milliseconds(300);
  auto out = run(client_with(config), get(server_.url("/stall?after=100")));
  ASSERT_TRUE(out.error);
  // Status and error are both set: the head and 100 bytes came in before the silence reached 300
  // ms.
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, orvane::test::fixture_bytes(0, 100));  // what came before the stall was delivered
  EXPECT_EQ(out.error->code(), "timeout");
  EXPECT_TRUE(out.error->is_transient());
}

// The server takes the request but sends no head, so the read limit has to cover the wait for the
// head as well as the body.
TEST_F(HttpClientTest, SilentServerTimesOutBeforeTheHead) {
  ClientConfig config;
  config.read_timeout = std::chrono::milliseconds(300);
  auto out = run(client_with(config), get(server_.url("/hang")));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), "timeout");
}

// The read limit runs on the clock it is given: an hour of a manual clock ends the wait for a
// silent server at once.
TEST_F(HttpClientTest, TheReadLimitRunsOnItsClock) {
  auto clock = std::make_shared<ManualTimers>();
  ClientConfig config;
  config.read_timeout = std::chrono::hours(1);
  config.timers = clock;
  std::atomic<bool> done{false};
  // The limit starts once the connection is made; moving on until it passes finds it.
  std::thread ticker([&] {
    // Two hours a step is more than the whole limit, so the first step after the limit starts is
    // enough to end the wait.
    orvane::test::wait_until([&] {
      clock->advance(std::chrono::hours(2));
      return done.load();
    });
  });
  auto out = run(client_with(config), get(server_.url("/hang")));
  // done must be set before join, or the ticker would go on moving the clock while this thread
  // waits for it.
  done = true;
  ticker.join();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), "timeout");
  // The message gives the configured limit, one hour as 3600 s, not the distance the clock was
  // moved.
  EXPECT_EQ(out.error->display(), "network: no data received for 3600 s");
}

TEST_F(HttpClientTest, SlowReaderIsNotTimedOut) {
  ClientConfig config;
  // If the limit kept running during the pause, the reader's 2.5 s wait would exceed this 1 s and
  // end the transfer with a timeout.
  config.read_timeout = std::chrono::milliseconds(1000);
  const std::size_t size = 16 * 1024 * 1024;
  // The reader waits longer than the read limit while the transfer is paused for it.
  auto out = run_coro(io_, fetch(client_with(config), get(server_.url("/bytes?n=" + std::to_string(size))), {},
                                 std::chrono::milliseconds(2500)));
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_TRUE(out.body == orvane::test::fixture_bytes(0, size));
}

TEST_F(HttpClientTest, ManyRequestsAtOnceOnSeveralThreads) {
  auto all = [](SharedHttpClient client, std::string base) -> asio::awaitable<std::vector<Outcome>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<std::optional<Outcome>>> slots;
    auto left = std::make_shared<std::atomic<int>>(12);
    auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    for (int i = 0; i < 12; ++i) {
      auto slot = std::make_shared<std::optional<Outcome>>();
      slots.push_back(slot);
      // Each request asks for a different length, 300000 to 300011 bytes, so a body delivered to
      // the wrong request shows up as a mismatch.
      auto one = fetch(client, get(base + "/bytes?n=" + std::to_string(300000 + i)));
      asio::co_spawn(ex, std::move(one), [slot, left, done](std::exception_ptr, Outcome o) {
        *slot = std::move(o);
        if (--*left == 0) done->cancel();
      });
    }
    boost::system::error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::vector<Outcome> outcomes;
    for (auto& s : slots) outcomes.push_back(std::move(**s));
    co_return outcomes;
  };
  auto outcomes = run_coro(io_, all(static_http_client(), server_.base_url()), 4);
  ASSERT_EQ(outcomes.size(), 12u);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    ASSERT_FALSE(outcomes[i].error) << outcomes[i].error->display();
    EXPECT_TRUE(outcomes[i].body == orvane::test::fixture_bytes(0, 300000 + i)) << i;
  }
}

// ---- memory ----

// Bytes the allocator has handed out and not had back, all threads together.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks counts the bytes handed out from the arenas and hblkhd those in blocks mapped on
  // their own, so large buffers are included too.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// What one connection may hold while its reader stalls: libcurl's receive buffer, the chunk being
// read and the next, the bytes libcurl keeps while paused, and the handle's own state.
constexpr std::size_t kHeldPerConnection = 2 * static_cast<std::size_t>(kReceiveBuffer) + 2 * kMostUnread + 64 * 1024;

TEST(HttpClientMemory, StalledReadersHoldABoundedAmountEach) {
  // nginx in its own process, so that only the client's allocations are counted; the body is many
  // times what a connection may hold, and TCP's buffers take the rest.
  constexpr int kReaders = 8;
  constexpr std::size_t kSize = 24 * 1024 * 1024;
  orvane::test::Nginx nginx;
  nginx.put("big.bin", orvane::test::fixture_bytes(0, kSize));
  asio::io_context io;
  auto client = static_http_client();

  struct Seen {
    std::size_t peak = 0;  // of the heap over the baseline, while the readers stall and read
    std::size_t largest_chunk = 0;
    // Bytes taken so far by each reader, which is also the offset of the next byte it expects.
    std::vector<std::uint64_t> received = std::vector<std::uint64_t>(kReaders);
    std::vector<bool> same = std::vector<bool>(kReaders, true);  // every byte as served
  };
  // Everything that touches seen runs in this one coroutine, so it needs no lock. The captures by
  // reference hold because the lambda and the locals it uses outlive the run_coro call below.
  auto all = [&]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    Seen seen;
    std::vector<std::optional<HttpResponse>> responses(kReaders);
    asio::steady_timer timer(ex);
    // Taken before the first send, so what the connections allocate for themselves counts towards
    // the peak.
    const std::size_t baseline = heap_in_use();
    const auto sample = [&] {
      const std::size_t now = heap_in_use();
      // Both values are unsigned: without the test, a heap that shrank below the baseline would
      // wrap round to a huge peak.
      if (now > baseline) seen.peak = std::max(seen.peak, now - baseline);
    };
    const auto take = [&](int i, std::string_view chunk) {
      seen.largest_chunk = std::max(seen.largest_chunk, chunk.size());
      for (std::size_t j = 0; j < chunk.size(); ++j) {
        // Each byte is checked against its offset, so no copy of the body is kept that would add
        // to the heap being measured.
        if (chunk[j] != orvane::test::fixture_byte(seen.received[i] + j)) seen.same[i] = false;
      }
      seen.received[i] += chunk.size();
    };
    // Reading a first chunk from each response makes sure that all eight transfers are under way
    // before the stall begins.
    for (int i = 0; i < kReaders; ++i) {
      auto response = co_await client->send(get(nginx.url("/big.bin")), {});
      // The ASSERT macros leave with a plain return, which a coroutine can't contain, so a failure
      // is thrown instead.
      if (!response) throw std::runtime_error(response.error().display());
      responses[i].emplace(std::move(*response));
      auto chunk = co_await responses[i]->read_chunk({});
      if (!chunk) throw std::runtime_error(chunk.error().display());
      take(i, *chunk);
    }
    // A slow disk: nobody reads for a while, and the connections fill up and pause meanwhile.
    for (int i = 0; i < 30; ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
      sample();
    }
    // Takes one chunk per reader in turn, so the connections drain side by side. The loop ends
    // after a round in which no reader got any bytes.
    for (bool more = true; more;) {
      more = false;
      for (int i = 0; i < kReaders; ++i) {
        if (!responses[i]) continue;
        auto chunk = co_await responses[i]->read_chunk({});
        if (!chunk) throw std::runtime_error(chunk.error().display());
        // Sampled before the chunk is checked and dropped, so its memory still counts.
        sample();
        if (chunk->empty()) {
          // The empty slot marks this reader as finished, so later rounds don't read past the end
          // of its body.
          responses[i].reset();
          continue;
        }
        take(i, *chunk);
        more = true;
      }
    }
    co_return seen;
  };
  const auto seen = run_coro(io, all(), 4);
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(seen.received[i], kSize) << i;
    EXPECT_TRUE(seen.same[i]) << i;
  }
  EXPECT_LE(seen.largest_chunk, kMostUnread);
  // The limit is on the sum: one connection may go over its share as long as the others stay far
  // enough below theirs.
  EXPECT_LE(seen.peak, kReaders * kHeldPerConnection) << "per connection: " << seen.peak / kReaders;
}

// A reader parked for body bytes holds its exchange, which holds the reader: when the loop goes
// away, both go with it.
TEST(HttpClientMemory, DroppingTheLoopFreesAParkedReader) {
  HttpServer server;
  auto freed = std::make_shared<std::atomic<bool>>(false);
  auto read = std::make_shared<std::atomic<bool>>(false);
  {
    // The inner scope destroys io while the server is still stalling, so the reader can't have
    // ended because its body did.
    asio::io_context io;
    // A Flag sits in the reader's coroutine frame. Its destructor reports that the frame was
    // destroyed, even though the coroutine never ran to its end.
    struct Flag {
      std::shared_ptr<std::atomic<bool>> freed;
      ~Flag() { freed->store(true); }
    };
    // The lambda captures nothing and takes its arguments by value, so the parked frame owns what
    // it uses and refers to nothing on the test's stack.
    auto reader = [](SharedHttpClient client, std::string url, std::shared_ptr<std::atomic<bool>> freed,
                     std::shared_ptr<std::atomic<bool>> read) -> asio::awaitable<void> {
      const Flag flag{std::move(freed)};
      auto response = co_await client->send(get(url), {});
      if (!response) co_return;
      auto first = co_await response->read_chunk({});
      read->store(true);
      // The server stalls from here on: the reader stays parked.
      auto next = co_await response->read_chunk({});
      static_cast<void>(next);
    };
    asio::co_spawn(io, reader(static_http_client(), server.url("/stall?after=100"), freed, read), asio::detached);
    while (!read->load()) io.run_one();
    // Runs whatever is ready without blocking, so the check below sees a reader that is waiting
    // for bytes and not one that still has work to do.
    io.poll();
    EXPECT_FALSE(freed->load());
  }
  EXPECT_TRUE(freed->load());
  // Comes last because releasing the stall earlier could let the body go on and the reader finish
  // by itself.
  server.release_stalls();
}

// ---- cancellation ----

// Accepts TCP connections and never says a word; counts them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Kept open, because closing it would end the client's handshake with an error instead of
        // leaving it waiting. Only this thread touches the list until the destructor has joined
        // it.
        accepted_.push_back(c);
        if (on_accept_) on_accept_();
      }
    });
  }
  // shutdown makes the blocked accept fail, which is the thread's only way out of its loop. The
  // accepted sockets are closed after the join, when nothing can add to the list any more.
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : accepted_) ::close(c);
  }
  int port() const { return port_; }
  // Runs on the listener's thread, so it has to be set before the first client connects.
  std::function<void()> on_accept_;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> accepted_;
};

TEST_F(HttpClientTest, CancelDuringConnect) {
  // TLS to a server that never answers the handshake: the request is still connecting.
  SilentListener listener;
  CancellationToken token;
  // Cancels from the listener's thread once the TCP connection is accepted. The lambda holds a
  // copy of the token, so this relies on copies sharing one cancelled state.
  listener.on_accept_ = [token] { token.cancel(); };
  const auto started = std::chrono::steady_clock::now();
  auto out = run(static_http_client(), get("https://127.0.0.1:" + std::to_string(listener.port()) + "/"), token);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, cancelled_error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // not the 15 s connect limit
}

// Polls on a timer every 5 ms, which leaves the loop free to run the request it is going to
// cancel. ready is asked first, so a condition already met cancels without any wait.
asio::awaitable<void> cancel_when(std::function<bool()> ready, CancellationToken token) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ready()) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  token.cancel();
}

TEST_F(HttpClientTest, CancelWhileWaitingForTheHead) {
  CancellationToken token;
  // Cancelling only after the server has counted the request makes sure that the client is past
  // connecting and is waiting for the head.
  asio::co_spawn(io_, cancel_when([&] { return server_.hits("/hang") == 1; }, token), asio::detached);
  auto out = run(static_http_client(), get(server_.url("/hang")), token);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, cancelled_error());
  EXPECT_EQ(out.status, 0);
}

TEST_F(HttpClientTest, CancelDuringTheBody) {
  CancellationToken token;
  // Written out instead of using fetch, because the cancel must start only after the first chunk
  // has arrived.
  auto reader = [](SharedHttpClient client, std::string url, CancellationToken token) -> asio::awaitable<Outcome> {
    Outcome out;
    auto response = co_await client->send(get(url), token);
    if (!response) co_return out;
    out.status = response->status();
    auto first = co_await response->read_chunk(token);
    if (first) out.body.append(*first);
    // The server stalls now; the next read waits until the token ends it.
    asio::co_spawn(co_await asio::this_coro::executor, cancel_when([] { return true; }, token), asio::detached);
    auto next = co_await response->read_chunk(token);
    if (!next) out.error = next.error();
    co_return out;
  };
  auto out = run_coro(io_, reader(static_http_client(), server_.url("/stall?after=100"), token));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, orvane::test::fixture_bytes(0, 100));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, cancelled_error());
}

TEST_F(HttpClientTest, CancelledTokenSendsNothing) {
  CancellationToken token;
  token.cancel();
  auto out = run(static_http_client(), get(server_.url("/echo")), token);
  ASSERT_TRUE(out.error);
  // The server's own count is the proof: the error alone wouldn't tell whether the request had
  // gone out first.
  EXPECT_EQ(server_.hits("/echo"), 0u);
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectError) {
  const orvane::test::ClosedPort closed;
  auto out = run(static_http_client(), get("http://127.0.0.1:" + std::to_string(closed.port()) + "/"));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), "connect");
  // Transient, unlike the redirect limit or an unsupported scheme: a server may be listening on
  // the port at the next try.
  EXPECT_TRUE(out.error->is_transient());
}

TEST_F(HttpClientTest, OnlyHttpAndHttps) {
  auto out = run(static_http_client(), get("ftp://127.0.0.1:1/file"));
  ASSERT_TRUE(out.error);
  EXPECT_FALSE(out.error->is_transient());
}

// ---- TLS ----

TEST(HttpClientTls, SelfSignedIsRefusedUnlessChecksAreOff) {
  HttpServer tls(HttpServer::Tls::SelfSigned);
  asio::io_context io;
  auto refused = run_coro(io, fetch(static_http_client(), get(tls.url("/bytes?n=10"))));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code(), "network");
  // The same certificate would be refused again, so a retry is pointless.
  EXPECT_FALSE(refused.error->is_transient());

  auto client = build_http_client(json::Value{{"conn.verify_tls", false}, {"proxy.mode", "none"}}, BuildEnvironment{});
  auto accepted = run_coro(io, fetch(client, get(tls.url("/bytes?n=10"))));
  ASSERT_FALSE(accepted.error) << accepted.error->display();
  EXPECT_EQ(accepted.body, orvane::test::fixture_bytes(0, 10));
}

// ---- proxies ----

bool via_proxy(const Outcome& out) { return out.body.find("(tinyproxy/") != std::string::npos; }

// Stands in for the credential store and the process environment, so results don't depend on the
// machine's own settings. The lambdas capture by value because env outlives the arguments. Only
// kProxySecretRef has a secret; another reference, or a variable not in vars, gives nullopt.
BuildEnvironment with_secret(std::string password, std::map<std::string, std::string> vars = {}) {
  BuildEnvironment env;
  env.secret = [password](std::string_view ref) -> std::optional<std::string> {
    if (ref == kProxySecretRef) return password;
    return std::nullopt;
  };
  env.env = [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return env;
}

// Adds a tinyproxy that asks for credentials. The echo page returns the request headers the server
// saw, and via_proxy searches them for the mark tinyproxy adds when it forwards a request, so the
// server's answer shows which way the request came.
class ProxyTest : public HttpClientTest {
 protected:
  orvane::test::TinyProxy tinyproxy_;
};

TEST_F(ProxyTest, ManualProxyWithBasicAuthFromTheCredentialStore) {
  const json::Value settings{{"proxy.mode", "manual"},
                             {"proxy.url", "127.0.0.1:" + std::to_string(tinyproxy_.port())},
                             {"proxy.username", tinyproxy_.user()}};
  auto out = run(build_http_client(settings, with_secret(tinyproxy_.password())), get(server_.url("/echo")));
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(via_proxy(out)) << out.body;

  auto refused = run(build_http_client(settings, with_secret("wrong")), get(server_.url("/echo")));
  // For plain http the proxy's refusal comes back as an ordinary response, so there is no error,
  // only the proxy's status.
  ASSERT_FALSE(refused.error) << refused.error->display();
  EXPECT_TRUE(refused.status == 401 || refused.status == 407) << refused.status;
  EXPECT_FALSE(via_proxy(refused));
}

TEST_F(ProxyTest, HttpsThroughTheProxyTunnel) {
  HttpServer tls(HttpServer::Tls::SelfSigned);
  const json::Value settings{{"proxy.mode", "manual"},
                             {"proxy.url", tinyproxy_.address_with_credentials()},
                             {"conn.verify_tls", false}};
  auto out = run(build_http_client(settings, BuildEnvironment{}), get(tls.url("/bytes?n=1000")));
  ASSERT_FALSE(out.error) << out.error->display() << tinyproxy_.output();
  // The body is compared instead of being searched for the proxy's mark: inside the tunnel
  // tinyproxy sees only TLS bytes and can add no header.
  EXPECT_EQ(out.body, orvane::test::fixture_bytes(0, 1000));
}

TEST_F(ProxyTest, ManualBypassGoesDirect) {
  struct Case {
    json::Value bypass;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {json::Value::array(), true},
      {json::Value{"127.0.0.1"}, false},
      {json::Value{"127.0.0.0/8"}, false},
      {json::Value{"10.0.0.0/8", "example.com"}, true},
      {json::Value{"*"}, false},
      {"127.0.0.1", true},  // not an array: no exception
  };
  for (const auto& c : cases) {
    const json::Value settings{{"proxy.mode", "manual"},
                               {"proxy.url", tinyproxy_.address_with_credentials()},
                               {"proxy.bypass", c.bypass}};
    auto out = run(build_http_client(settings, BuildEnvironment{}), get(server_.url("/echo")));
    ASSERT_FALSE(out.error) << out.error->display();
    EXPECT_EQ(via_proxy(out), c.proxied) << c.bypass.dump();
  }
}

TEST_F(ProxyTest, EnvironmentProxyAndNoProxyCidr) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool proxied;
  };
  const auto proxy = tinyproxy_.address_with_credentials();
  // Names work in lower and upper case, with one exception: HTTP_PROXY is ignored when
  // REQUEST_METHOD is set. The NO_PROXY case matches on its second entry, so the list must be read
  // past the first one and the space after the comma.
  const std::vector<Case> cases = {
      {{{"http_proxy", proxy}}, true},
      {{{"HTTP_PROXY", proxy}}, true},
      {{{"ALL_PROXY", proxy}}, true},
      {{{"https_proxy", proxy}}, false},  // the request is http
      {{{"http_proxy", proxy}, {"no_proxy", "127.0.0.0/8"}}, false},
      {{{"http_proxy", proxy}, {"NO_PROXY", "192.168.0.0/16, 127.0.0.1/32"}}, false},
      {{{"http_proxy", proxy}, {"no_proxy", "10.0.0.0/8"}}, true},
      {{{"HTTP_PROXY", proxy}, {"REQUEST_METHOD", "GET"}}, false},  // a CGI request may set HTTP_PROXY
      {{}, false},
  };
  for (const auto& c : cases) {
    // The settings hold no proxy.mode, which leaves the choice to the environment.
    auto out = run(build_http_client(json::Value::object(), with_secret("", c.vars)), get(server_.url("/echo")));
    ASSERT_FALSE(out.error) << out.error->display();
    std::string vars;
    for (const auto& [k, v] : c.vars) vars += k + "=" + v + " ";
    EXPECT_EQ(via_proxy(out), c.proxied) << vars;
  }
}

TEST_F(ProxyTest, ModeNoneIgnoresTheEnvironment) {
  auto env = with_secret("", {{"http_proxy", tinyproxy_.address_with_credentials()}});
  auto out = run(build_http_client(json::Value{{"proxy.mode", "none"}}, env), get(server_.url("/echo")));
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_FALSE(via_proxy(out));
}

TEST_F(HttpClientTest, SocksProxyWithUserAndPassword) {
  orvane::test::MicroSocks socks;
  struct Case {
    std::string proxy;
    bool reaches;
  };
  // Unencoded, an "@" in the password could be taken for the end of the credentials, hence the
  // percent-encoding. A wrong password and no credentials at all must both fail.
  const std::vector<Case> cases = {
      {socks.address_with_credentials(), true},  // the password holds "@" and ":", percent-encoded
      {"socks5h://" + socks.user() + ":s%40cks%3Apass@127.0.0.1:" + std::to_string(socks.port()), true},
      {"socks5://" + socks.user() + ":wrong@127.0.0.1:" + std::to_string(socks.port()), false},
      {socks.address(), false},
  };
  for (const auto& c : cases) {
    auto client = build_http_client(json::Value{{"proxy.mode", "manual"}, {"proxy.url", c.proxy}}, BuildEnvironment{});
    auto out = run(client, get(server_.url("/bytes?n=2000")));
    if (c.reaches) {
      ASSERT_FALSE(out.error) << c.proxy << ": " << out.error->display();
      EXPECT_EQ(out.body, orvane::test::fixture_bytes(0, 2000));
    } else {
      ASSERT_TRUE(out.error) << c.proxy;
      // A SOCKS proxy's refusal counts as a failure to connect, because no HTTP response comes
      // back, unlike the status an HTTP proxy answers with.
      EXPECT_EQ(out.error->code(), "connect") << out.error->display();
    }
  }
}

}  // namespace
}  // namespace orvane::core::net
