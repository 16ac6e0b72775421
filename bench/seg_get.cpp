// Downloads one address with the segmented engine into a folder and prints one JSON line:
// {"wall_s":W}. bench/segmented_throughput.py runs it beside aria2c and curl.
//   seg_get URL DIR CONNECTIONS
//
// TODO: use HttpSource (core/transfer/http_source.hpp) once the HTTP side is built; until then a
// plain range opener over the shared client stands in, without the answer checks of the real one.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/async/asio.hpp"  // first: asio needs <utility> before it

#include <boost/asio/io_context.hpp>

#include "core/async/blocking.hpp"
#include "core/net/build.hpp"
#include "core/transfer/segmented.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace orvane;
using core::transfer::ByteStreamPtr;
using proto::EngineError;
using proto::Result;

class ResponseStream final : public core::transfer::ByteStream {
 public:
  explicit ResponseStream(core::net::HttpResponse response) : response_(std::move(response)) {}
  asio::awaitable<Result<std::string_view>> next(const core::CancellationToken& token) override {
    co_return co_await response_.read_chunk(token);
  }

 private:
  core::net::HttpResponse response_;
};

class PlainRangeOpener final : public core::transfer::RangeOpener {
 public:
  PlainRangeOpener(core::net::SharedHttpClient client, std::string url) : client_(std::move(client)), url_(std::move(url)) {}

  asio::awaitable<Result<ByteStreamPtr>> open_range(std::uint64_t start, std::uint64_t end,
                                                    const core::CancellationToken& token) override {
    co_return co_await get("bytes=" + std::to_string(start) + "-" + std::to_string(end), token);
  }
  asio::awaitable<Result<ByteStreamPtr>> open(const core::CancellationToken& token) override {
    co_return co_await get("", token);
  }
  std::optional<std::chrono::seconds> take_retry_after() override { return std::nullopt; }

 private:
  asio::awaitable<Result<ByteStreamPtr>> get(std::string range, const core::CancellationToken& token) {
    core::net::HttpRequest request;
    request.url = url_;
    if (!range.empty()) request.headers.push_back({"Range", range});
    auto response = co_await client_->send(std::move(request), token);
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (response->status() / 100 != 2) co_return std::unexpected(EngineError::status(response->status()));
    if (!range.empty() && response->status() != 206) co_return std::unexpected(EngineError::range_ignored());
    ByteStreamPtr stream = std::make_unique<ResponseStream>(std::move(*response));
    co_return stream;
  }

  core::net::SharedHttpClient client_;
  std::string url_;
};

asio::awaitable<Result<core::ProbeResult>> probe(core::net::SharedHttpClient client, std::string url) {
  core::net::HttpRequest request;
  request.url = url;
  request.method = "HEAD";
  core::CancellationToken token;
  auto response = co_await client->send(std::move(request), token);
  if (!response) co_return std::unexpected(std::move(response.error()));
  core::ProbeResult facts;
  facts.final_url = url;
  facts.resumable = response->header("Accept-Ranges") == "bytes";
  if (auto length = response->header("Content-Length")) {
    std::uint64_t n = 0;
    if (std::from_chars(length->data(), length->data() + length->size(), n).ec == std::errc{}) facts.size = n;
  }
  co_return facts;
}

asio::awaitable<Result<core::RunOutcome>> download(std::string url, core::DownloadJob job, core::BlockingPool& pool) {
  auto client = core::net::static_http_client();
  auto facts = co_await probe(client, url);
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  auto opener = std::make_shared<PlainRangeOpener>(client, url);
  co_return co_await core::transfer::run_segmented_transfer(
      "body.bin", std::move(*facts), opener, job, core::CancellationToken(), std::make_shared<core::TaskProgress>(),
      {std::make_shared<core::SteadyTimers>(), &pool});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: seg_get URL DIR CONNECTIONS\n");
    return 2;
  }
  core::DownloadJob job;
  job.dir = argv[2];
  const std::string_view count = argv[3];
  if (std::from_chars(count.data(), count.data() + count.size(), job.connections).ec != std::errc{}) return 2;
  job.overwrite = true;
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  asio::io_context io(static_cast<int>(threads));
  core::BlockingPool pool(1);
  Result<core::RunOutcome> outcome = std::unexpected(EngineError::invalid("not run"));
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(io, download(argv[1], job, pool), [&](std::exception_ptr, Result<core::RunOutcome> r) {
    outcome = std::move(r);
    io.stop();
  });
  std::vector<std::thread> more;
  for (unsigned i = 1; i < threads; ++i) more.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : more) t.join();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  if (!outcome) {
    std::fprintf(stderr, "seg_get: %s\n", outcome.error().display().c_str());
    return 1;
  }
  std::printf("{\"wall_s\":%.3f}\n", wall.count());
  return 0;
}
