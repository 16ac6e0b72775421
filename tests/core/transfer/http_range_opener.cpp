/*
 * Fetches a URL, or one byte range of it, through the engine's HTTP client and hands the body out
 * in chunks. Both ways of opening end in `get`, which turns a bad status into an error before any
 * body is read. The streams add their chunks to one counter in the opener and then run its hook,
 * so the total spans all requests and the opener must outlive its streams. A separate HEAD request
 * supplies the facts a transfer starts from.
 */
#include "tests/core/transfer/http_range_opener.hpp"

#include <charconv>


namespace orvane::test {

using core::transfer::ByteStreamPtr;
using proto::EngineError;
using proto::Result;

class HttpRangeOpener::Stream final : public core::transfer::ByteStream {
 public:
  Stream(HttpRangeOpener& owner, core::net::HttpResponse response) : owner_(owner), response_(std::move(response)) {}

  boost::asio::awaitable<Result<std::string_view>> next(const core::CancellationToken& token) override {
    auto chunk = co_await response_.read_chunk(token);
    // An error and the empty chunk that ends the body pass through uncounted, so the hook runs
    // only when bytes arrived.
    if (chunk && !chunk->empty()) {
      // `fetch_add` returns the value before the addition, hence the second `+`: at 100 received,
      // a chunk of 50 reports 150.
      const auto total = owner_.received_.fetch_add(chunk->size()) + chunk->size();
      if (owner_.hook_) owner_.hook_(total);
    }
    co_return chunk;
  }

 private:
  HttpRangeOpener& owner_;
  core::net::HttpResponse response_;
};

boost::asio::awaitable<Result<ByteStreamPtr>> HttpRangeOpener::open_range(std::uint64_t start, std::uint64_t end,
                                                                           const core::CancellationToken& token) {
  // Both ends are inclusive: 0 and 99 ask for 100 bytes.
  co_return co_await get("bytes=" + std::to_string(start) + "-" + std::to_string(end), token);
}

boost::asio::awaitable<Result<ByteStreamPtr>> HttpRangeOpener::open(const core::CancellationToken& token) {
  co_return co_await get("", token);
}

boost::asio::awaitable<Result<ByteStreamPtr>> HttpRangeOpener::get(std::string range,
                                                                   const core::CancellationToken& token) {
  core::net::HttpRequest request;
  request.url = url_;
  if (!range.empty()) request.headers.push_back({"Range", range});
  auto response = co_await client_->send(std::move(request), token);
  if (!response) co_return std::unexpected(std::move(response.error()));
  const int status = response->status();
  if (status / 100 != 2) co_return std::unexpected(EngineError::status(static_cast<std::uint16_t>(status)));
  // A 200 here would carry the file from byte 0, and the caller would take those bytes for the
  // ones at `start`.
  if (!range.empty() && status != 206) co_return std::unexpected(EngineError::range_ignored());
  ByteStreamPtr stream = std::make_unique<Stream>(*this, std::move(*response));
  co_return stream;
}

// Client and address are taken by value so that the coroutine's frame owns them while it is
// suspended.
boost::asio::awaitable<Result<core::ProbeResult>> head_probe(core::net::SharedHttpClient client, std::string url) {
  core::net::HttpRequest request;
  request.url = url;
  request.method = "HEAD";
  const core::CancellationToken token;
  auto response = co_await client->send(std::move(request), token);
  if (!response) co_return std::unexpected(std::move(response.error()));
  core::ProbeResult facts;
  facts.final_url = url;
  facts.resumable = response->header("Accept-Ranges") == "bytes";
  if (auto length = response->header("Content-Length")) {
    std::uint64_t n = 0;
    // Text that doesn't start with a digit, or a number too large for 64 bits, leaves the size
    // unset.
    if (std::from_chars(length->data(), length->data() + length->size(), n).ec == std::errc{}) facts.size = n;
  }
  if (auto etag = response->header("ETag")) facts.etag = std::string(*etag);
  co_return facts;
}

}  // namespace orvane::test
