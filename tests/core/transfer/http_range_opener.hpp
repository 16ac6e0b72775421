#pragma once
// A plain range opener over the engine's HTTP client, for the benchmark and the end-to-end test
// against a local server: GET with a Range header, a 206 required for a range. It makes none of
// the answer checks of the download's real opener (ETag, media type, Content-Range).

#include <atomic>
#include <functional>
#include <string>

#include "core/transfer/job.hpp"
#include "core/net/http_client.hpp"
#include "core/transfer/opener.hpp"

namespace orvane::test {

class HttpRangeOpener final : public core::transfer::RangeOpener {
 public:
  HttpRangeOpener(core::net::SharedHttpClient client, std::string url)
      : client_(std::move(client)), url_(std::move(url)) {}

  // Called after every chunk with the bytes received so far over all requests.
  void on_received(std::function<void(std::uint64_t)> hook) { hook_ = std::move(hook); }
  std::uint64_t received() const { return received_.load(); }

  boost::asio::awaitable<proto::Result<core::transfer::ByteStreamPtr>> open_range(
      std::uint64_t start, std::uint64_t end, const core::CancellationToken& token) override;
  boost::asio::awaitable<proto::Result<core::transfer::ByteStreamPtr>> open(
      const core::CancellationToken& token) override;
  std::optional<std::chrono::seconds> take_retry_after() override { return std::nullopt; }

 private:
  class Stream;
  boost::asio::awaitable<proto::Result<core::transfer::ByteStreamPtr>> get(std::string range,
                                                                          const core::CancellationToken& token);

  core::net::SharedHttpClient client_;
  std::string url_;
  std::function<void(std::uint64_t)> hook_;
  std::atomic<std::uint64_t> received_{0};
};

// The size and validators of `url` from a HEAD request.
boost::asio::awaitable<proto::Result<core::ProbeResult>> head_probe(core::net::SharedHttpClient client,
                                                                    std::string url);

}  // namespace orvane::test
