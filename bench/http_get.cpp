// Downloads one address through the engine's HTTP client to nowhere and prints one JSON line:
// {"bytes":N,"wall_s":W,"chunks":C}. bench/http_throughput.py runs it beside curl.

#include <chrono>
#include <cstdio>
#include <string>

#include "async/asio.hpp"  // first: asio needs <utility> before it

#include <boost/asio/io_context.hpp>

#include "core/net_config/build.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvane;

// Fetches a response body and counts its bytes and chunks, keeping none of the data. main queues
// the drain coroutine on an io_context that its own thread runs, and the completion handler moves
// the totals out before stopping that context, so main reads them after run() returns. A non-empty
// error marks the failure: main then prints it to stderr and no JSON, even when part of the body
// arrived.
struct Totals {
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::string error;
};

// Client and address are taken by value: the coroutine body runs inside io.run(), after the
// temporaries of main's co_spawn statement are gone.
asio::awaitable<Totals> drain(core::net::SharedHttpClient client, std::string url) {
  Totals totals;
  core::CancellationToken token;
  core::net::HttpRequest request;
  request.url = std::move(url);
  auto response = co_await client->send(std::move(request), token);
  if (!response) {
    totals.error = response.error().display();
    co_return totals;
  }
  for (;;) {
    auto chunk = co_await response->read_chunk(token);
    if (!chunk) {
      totals.error = chunk.error().display();
      co_return totals;
    }
    // An empty chunk is the end of the body, so it is not counted.
    if (chunk->empty()) co_return totals;
    totals.bytes += chunk->size();
    ++totals.chunks;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: http_get URL\n");
    return 2;
  }
  asio::io_context io(1);
  Totals totals;
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(io, drain(core::net::static_http_client(), argv[1]), [&](std::exception_ptr, Totals t) {
    totals = std::move(t);
    io.stop();
  });
  io.run();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  if (!totals.error.empty()) {
    std::fprintf(stderr, "http_get: %s\n", totals.error.c_str());
    return 1;
  }
  std::printf("{\"bytes\":%llu,\"wall_s\":%.3f,\"chunks\":%llu}\n", static_cast<unsigned long long>(totals.bytes),
              wall.count(), static_cast<unsigned long long>(totals.chunks));
  return 0;
}
