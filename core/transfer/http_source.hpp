#pragma once
// The HTTP side of the range opener: one address of a download (`HttpSource`) or several in turn
// (`MirrorOpener`). Every answer is judged by its status and headers before a byte of it is used:
// a web page where a file was expected, another ETag or total means the file is not the one the
// probe saw; an answer from another offset means the range was ignored.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/timers.hpp"
#include "core/transfer/job.hpp"
#include "core/net/http_client.hpp"
#include "core/transfer/auth.hpp"
#include "core/transfer/opener.hpp"

namespace orvane::core::transfer {

// Longest wait a server's Retry-After can ask for.
inline constexpr std::chrono::seconds kMaxRetryAfter{300};

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> total;  // none: "*" or unreadable
  bool operator==(const ContentRange&) const = default;
};

// The body of one response, handed out chunk by chunk as the client received it.
class ResponseStream final : public ByteStream {
 public:
  explicit ResponseStream(net::HttpResponse response) : response_(std::move(response)) {}
  boost::asio::awaitable<proto::Result<std::string_view>> next(const CancellationToken& token) override;

 private:
  net::HttpResponse response_;
};

// GET of `address` with `headers`, then "Accept-Encoding: identity" and, with a range,
// "Range: bytes=start-end". Never a conditional header: the ETag is compared afterwards.
net::HttpRequest build_range_request(std::string_view address, const HeaderMap& headers,
                                     std::optional<ByteRange> range);

// Seconds from a Retry-After header (a number, or an RFC 2822 date against `now_unix_ms`), at most
// 300; none when absent or unreadable.
std::optional<std::chrono::seconds> retry_after_delay(const std::vector<net::Header>& headers,
                                                      std::int64_t now_unix_ms);

// "bytes FIRST-LAST/TOTAL" (exactly that prefix); the last offset is not read.
std::optional<ContentRange> parse_content_range(const std::vector<net::Header>& headers);

// LinkExpired for a web page where the probe saw none; ChangedOnServer for another ETag.
proto::Result<void> reject_html_page(const ProbeResult& facts, const std::vector<net::Header>& headers);

class HttpSource final : public RangeOpener {
 public:
  // Requests go to `facts.final_url` and are judged against the probed size, ETag and media type.
  HttpSource(net::SharedHttpClient client, ProbeResult facts, HeaderMap headers, std::shared_ptr<HttpAuth> auth,
             std::shared_ptr<Timers> timers);

  // One request of `range` (or of the whole file), judged before its body is handed on. A 429 or
  // 503 leaves its Retry-After (or none) for `take_retry_after`.
  boost::asio::awaitable<proto::Result<ByteStreamPtr>> fetch_range(std::optional<ByteRange> range,
                                                                    const CancellationToken& token);

  boost::asio::awaitable<proto::Result<ByteStreamPtr>> open_range(std::uint64_t start, std::uint64_t end,
                                                                   const CancellationToken& token) override;
  boost::asio::awaitable<proto::Result<ByteStreamPtr>> open(const CancellationToken& token) override;
  std::optional<std::chrono::seconds> take_retry_after() override;

  const ProbeResult& facts() const { return facts_; }

 private:
  net::SharedHttpClient client_;
  ProbeResult facts_;
  HeaderMap headers_;
  std::shared_ptr<HttpAuth> auth_;
  std::shared_ptr<Timers> timers_;
  std::mutex mutex_;
  std::optional<std::chrono::seconds> retry_after_;
};

// Several addresses of one file. Requests start at the next source in turn and fall over to the
// others at once; a source that serves something else (or nothing: 403, 404, 410) is dropped for
// the rest of the run, but the last source standing never is.
class MirrorOpener final : public RangeOpener {
 public:
  explicit MirrorOpener(std::vector<std::shared_ptr<HttpSource>> sources);

  boost::asio::awaitable<proto::Result<ByteStreamPtr>> try_mirrors(std::optional<ByteRange> range,
                                                                    const CancellationToken& token);

  boost::asio::awaitable<proto::Result<ByteStreamPtr>> open_range(std::uint64_t start, std::uint64_t end,
                                                                   const CancellationToken& token) override;
  boost::asio::awaitable<proto::Result<ByteStreamPtr>> open(const CancellationToken& token) override;
  // The first delay in source order; the sources after it keep theirs.
  std::optional<std::chrono::seconds> take_retry_after() override;

  const std::vector<std::shared_ptr<HttpSource>>& sources() const { return sources_; }

 private:
  bool is_dropped(std::size_t position);
  void maybe_drop(std::size_t position, const proto::EngineError& error);

  std::vector<std::shared_ptr<HttpSource>> sources_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::set<std::size_t> dropped_;
};

}  // namespace orvane::core::transfer
