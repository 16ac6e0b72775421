// A keep-alive HTTP/1.1 load client for benchmarks: N connections, each sending one request after
// another for a fixed time. Prints one JSON line: requests answered 200, failures, seconds, rate.
//   http_load PORT CLIENTS SECONDS METHOD TARGET [HEADER ...] [--body TEXT]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Puts a fixed number of blocking clients on a loopback port and counts how their requests end.
// main fills the options, takes one common end time and starts a thread per client; every thread
// has its own io_context, socket and request, and reads the options without changing them. The two
// atomic counts are the only state the threads write in common, and main prints them after joining
// all of them.
struct Options {
  unsigned short port = 0;
  unsigned clients = 1;
  double seconds = 5;
  http::verb method = http::verb::get;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// An answer other than 200 adds one to failed and the client goes on. A connect, write or read
// error also adds one, but ends that client, so the load then continues with fewer connections.
struct Counts {
  std::atomic<std::uint64_t> ok{0};
  std::atomic<std::uint64_t> failed{0};
};

void run_client(const Options& o, std::chrono::steady_clock::time_point end, Counts& counts) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  boost::system::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), o.port), ec);
  if (ec) {
    counts.failed++;
    return;
  }
  http::request<http::string_body> req{o.method, o.target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(o.port));
  // set() replaces a field of the same name, so a Host given on the command line wins over the
  // default above.
  for (const auto& [name, value] : o.headers) req.set(name, value);
  if (!o.body.empty()) req.body() = o.body;
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  req.keep_alive(true);
  // Lives across requests because a read may take in more bytes than one response needs; the next
  // read starts with them.
  beast::flat_buffer buffer;
  // The time is checked between requests, so one already under way at the end is finished and
  // counted.
  while (std::chrono::steady_clock::now() < end) {
    http::write(stream, req, ec);
    if (ec) break;
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    if (ec) break;
    (res.result() == http::status::ok ? counts.ok : counts.failed)++;
  }
  if (ec) counts.failed++;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: http_load PORT CLIENTS SECONDS METHOD TARGET [HEADER ...] [--body TEXT]\n");
    return 2;
  }
  Options o;
  o.port = static_cast<unsigned short>(std::stoul(argv[1]));
  o.clients = static_cast<unsigned>(std::stoul(argv[2]));
  o.seconds = std::stod(argv[3]);
  o.method = http::string_to_verb(argv[4]);
  o.target = argv[5];
  for (int i = 6; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--body" && i + 1 < argc) {
      o.body = argv[++i];
      continue;
    }
    const auto colon = arg.find(':');
    // Expects "Name: value" with one space: in "X-Test: abc" the colon is at 6 and the value
    // starts at 8.
    o.headers.emplace_back(arg.substr(0, colon), arg.substr(colon + 2));
  }
  Counts counts;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < o.clients; ++i) threads.emplace_back([&] { run_client(o, end, counts); });
  for (auto& t : threads) t.join();
  // The rate uses the time really taken, late answers included: 1,040 answers in 5.2 s give 200.0
  // per second, even if 5 s were asked for.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"clients\":%u,\"ok\":%llu,\"failed\":%llu,\"seconds\":%.3f,\"per_second\":%.1f}\n", o.clients,
              static_cast<unsigned long long>(counts.ok.load()), static_cast<unsigned long long>(counts.failed.load()),
              took, static_cast<double>(counts.ok.load()) / took);
  return 0;
}
