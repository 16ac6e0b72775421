/*
 * Fetches one resource into memory and returns it whole. stream_get runs attempts in a loop; each
 * builds its request, sends it, checks the status and collects the body under the size limit. An
 * outcome has three forms that stay apart on the way up: a response, an error, or an empty result
 * for a cancelled download. Only a transient error leads to another attempt, which starts again
 * with an empty body. Playlist text takes the same path, without the limiters or the connection
 * count.
 */
#include "core/streams/request.hpp"

#include <limits>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/transfer/headers.hpp"
#include "core/transfer/retry.hpp"
#include "core/transfer/worker.hpp"

namespace orvane::core::streams {
namespace {

using proto::EngineError;

// One attempt's end: the response, cancelled (none), or its error.
using Attempt = StreamOutcome<StreamResponse>;

net::HttpRequest build_request(const StreamJob& job, const std::string& url, std::optional<ByteRange> range) {
  net::HttpRequest request;
  request.url = url;
  // The download's logins go only to the origin they were given for, not to a CDN that a
  // playlist names.
  request.headers = transfer::request_headers(transfer::headers_for(job.job->headers, job.job->url, url));
  if (range) request.headers.push_back({"Range", range_header_value(*range)});
  return request;
}

// The body, chunk by chunk; segment chunks pass the limiters first.
boost::asio::awaitable<Attempt> read_body(const StreamJob& job, net::HttpResponse& response, bool is_segment) {
  StreamResponse result{{}, response.effective_url()};
  for (;;) {
    auto chunk = co_await response.read_chunk(job.cancel);
    // Checked before the error, so a read that fails because of the cancellation comes out as none
    // and not as a failure.
    if (job.cancel.is_cancelled()) co_return std::nullopt;
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return result;
    if (is_segment && !co_await transfer::throttle(job.job->limiters, chunk->size(), job.cancel)) {
      co_return std::nullopt;
    }
    // The body never grows past max_body, so the subtraction cannot wrap. With a limit of 100 and
    // 90 bytes held, a chunk of 10 fits and one of 11 is refused before it is appended.
    if (chunk->size() > job.max_body - result.body.size()) {
      co_return std::unexpected(EngineError::invalid("stream segment is too large"));
    }
    result.body.append(*chunk);
  }
}

boost::asio::awaitable<Attempt> attempt(const StreamJob& job, const std::string& url, std::optional<ByteRange> range,
                                        bool is_segment) {
  auto response = co_await job.client->send(build_request(job, url, range), job.cancel);
  if (job.cancel.is_cancelled()) co_return std::nullopt;
  if (!response) co_return std::unexpected(response.error());
  const int status = response->status();
  if (status < 200 || status > 299) co_return std::unexpected(EngineError::status(static_cast<std::uint16_t>(status)));
  // Any other success status, such as 200, may carry the whole resource instead of the bytes asked
  // for.
  if (range && status != 206) co_return std::unexpected(EngineError::range_ignored());
  const ConnectionCount counted(is_segment ? job.progress.get() : nullptr);
  co_return co_await read_body(job, *response, is_segment);
}

}  // namespace

// The last position is inclusive: offset 100 and length 50 give "bytes=100-149". An end past 64
// bits is held at the largest value instead of wrapping round below the offset.
std::string range_header_value(const ByteRange& range) {
  const auto span = std::max<std::uint64_t>(range.length, 1) - 1;
  const auto last = range.offset > std::numeric_limits<std::uint64_t>::max() - span
                        ? std::numeric_limits<std::uint64_t>::max()
                        : range.offset + span;
  return "bytes=" + std::to_string(range.offset) + "-" + std::to_string(last);
}

boost::asio::awaitable<StreamOutcome<StreamResponse>> stream_get(const StreamJob& job, std::string url,
                                                                  std::optional<ByteRange> range, bool is_segment) {
  if (!base::is_web_address(url)) co_return std::unexpected(EngineError::invalid("stream URL is not http(s)"));
  for (std::uint32_t retries = 0;;) {
    auto result = co_await attempt(job, url, range, is_segment);
    // A cancelled attempt holds a result (none), so it returns here too. With max_retries 3 there
    // are at most four attempts.
    if (result || !result.error().is_transient() || retries >= job.job->max_retries) co_return result;
    ++retries;
    log::warn(log_target::kStream, "stream request failed, retrying",
              {log::num("attempt", retries), {"reason", result.error().code()}});
    if (!co_await transfer::backoff_sleep(*job.timers, job.cancel, retries)) co_return std::nullopt;
  }
}

boost::asio::awaitable<StreamOutcome<PlaylistText>> fetch_playlist_text(const StreamJob& job, std::string url) {
  auto response = co_await stream_get(job, std::move(url), std::nullopt, false);
  if (!response) co_return std::unexpected(response.error());
  if (!*response) co_return std::nullopt;
  co_return PlaylistText{base::to_valid_utf8((*response)->body), std::move((*response)->final_url)};
}

}  // namespace orvane::core::streams
