/*
 * Downloads a file, or a byte range of it, from one address or from several in turn.
 * `HttpSource::fetch_range` sends the request through `send_with_auth` and checks the answer
 * against the probe's facts before it wraps the body in a stream. `MirrorOpener::try_mirrors`
 * calls it on one source after another until one yields a stream, and drops sources whose errors
 * look lasting. Concurrent calls share the stored wait and the set of dropped positions, each
 * guarded by its own object's mutex.
 */
#include "core/transfer/http_source.hpp"

#include "base/decimal.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "core/names/filename.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/transfer/headers.hpp"

namespace orvane::core::transfer {

// None means no usable header, while zero means a date already reached. A plain number is tried
// first, then a date; both are capped at `kMaxRetryAfter`.
std::optional<std::chrono::seconds> retry_after_delay(const std::vector<net::Header>& headers,
                                                      std::int64_t now_unix_ms) {
  auto value = text_header(headers, "Retry-After");
  if (!value) return std::nullopt;
  const auto text = base::trim(*value);
  const auto cap = static_cast<std::uint64_t>(kMaxRetryAfter.count());
  // Capped while still unsigned, so a huge number cannot turn negative in the signed count of
  // seconds.
  if (auto seconds = base::parse_decimal(text)) return std::chrono::seconds(std::min(*seconds, cap));
  auto date = base::parse_rfc2822_date(text);
  if (!date) return std::nullopt;
  // Rounds down for times before 1970 too: -1 ms gives -1 s, where plain division would give 0.
  const std::int64_t now = now_unix_ms >= 0 ? now_unix_ms / 1000 : (now_unix_ms - 999) / 1000;
  const std::int64_t ahead = *date - now;
  if (ahead <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(std::min<std::int64_t>(ahead, kMaxRetryAfter.count()));
}

std::optional<ContentRange> parse_content_range(const std::vector<net::Header>& headers) {
  auto value = text_header(headers, "Content-Range");
  if (!value || !value->starts_with("bytes ")) return std::nullopt;
  const auto rest = value->substr(6);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto span = rest.substr(0, slash);
  auto first = base::parse_decimal(base::trim(span.substr(0, span.find('-'))));
  if (!first) return std::nullopt;
  return ContentRange{*first, base::parse_decimal(base::trim(rest.substr(slash + 1)))};
}

// HTML is refused only when the probe did not see HTML itself. It is tested before the ETag, so a
// login page with its own ETag reports an expired link, not a changed file. ETags are compared as
// exact text, and only when both sides have one.
proto::Result<void> reject_html_page(const ProbeResult& facts, const std::vector<net::Header>& headers) {
  if (!facts.mime || !is_html_mime(*facts.mime)) {
    if (auto mime = response_mime(headers); mime && is_html_mime(*mime)) {
      return std::unexpected(proto::EngineError::link_expired());
    }
  }
  if (auto etag = text_header(headers, "ETag"); etag && facts.etag && *etag != *facts.etag) {
    return std::unexpected(proto::EngineError::changed_on_server());
  }
  return {};
}

net::HttpRequest build_range_request(std::string_view address, const HeaderMap& headers,
                                     std::optional<ByteRange> range) {
  net::HttpRequest request;
  request.url = std::string(address);
  request.headers = request_headers(headers);
  // Asks for the body uncompressed, since byte positions must count the file's own bytes.
  request.headers.push_back({"Accept-Encoding", "identity"});
  if (range) {
    request.headers.push_back({"Range", "bytes=" + std::to_string(range->start) + "-" + std::to_string(range->end)});
  }
  return request;
}

boost::asio::awaitable<proto::Result<std::string_view>> ResponseStream::next(const CancellationToken& token) {
  co_return co_await response_.read_chunk(token);
}

// ---- HttpSource ----

HttpSource::HttpSource(net::SharedHttpClient client, ProbeResult facts, HeaderMap headers,
                       std::shared_ptr<HttpAuth> auth, std::shared_ptr<Timers> timers)
    : client_(std::move(client)),
      facts_(std::move(facts)),
      headers_(std::move(headers)),
      auth_(std::move(auth)),
      timers_(std::move(timers)) {}

boost::asio::awaitable<proto::Result<ByteStreamPtr>> HttpSource::fetch_range(std::optional<ByteRange> range,
                                                                             const CancellationToken& token) {
  const RequestBuilder build = [&] { return build_range_request(facts_.final_url, headers_, range); };
  auto response = co_await send_with_auth(*client_, build, *auth_, token);
  if (!response) co_return std::unexpected(std::move(response.error()));
  const int status = response->status();
  const auto& headers = response->headers();
  if (status >= 200 && status <= 299) {
    // Comes before the range checks: a page sent with status 200 would otherwise be reported as an
    // ignored range.
    if (auto page = reject_html_page(facts_, headers); !page) co_return std::unexpected(std::move(page.error()));
    if (range) {
      const auto answered = parse_content_range(headers);
      // For a range from 500, both a 200 and a 206 that starts at 0 end here; taking either would
      // put bytes at the wrong offset.
      if (status != 206 || !answered || answered->first != range->start) {
        co_return std::unexpected(proto::EngineError::range_ignored());
      }
      if (answered->total && answered->total != facts_.size) {
        co_return std::unexpected(proto::EngineError::changed_on_server());
      }
    }
    co_return std::make_unique<ResponseStream>(std::move(*response));
  }
  if (status == 429 || status == 503) {
    auto delay = retry_after_delay(headers, timers_->unix_millis());
    std::lock_guard lock(mutex_);
    // Overwrites even with none, so an older wait does not outlive a newer answer that names no
    // time.
    retry_after_ = delay;
  }
  co_return std::unexpected(proto::EngineError::status(static_cast<std::uint16_t>(status)));
}

boost::asio::awaitable<proto::Result<ByteStreamPtr>> HttpSource::open_range(std::uint64_t start, std::uint64_t end,
                                                                            const CancellationToken& token) {
  co_return co_await fetch_range(ByteRange{start, end}, token);
}

boost::asio::awaitable<proto::Result<ByteStreamPtr>> HttpSource::open(const CancellationToken& token) {
  co_return co_await fetch_range(std::nullopt, token);
}

std::optional<std::chrono::seconds> HttpSource::take_retry_after() {
  std::lock_guard lock(mutex_);
  return std::exchange(retry_after_, std::nullopt);
}

// ---- MirrorOpener ----

namespace {

// Errors that count against the source itself. Others, such as 500 or 503, may pass, so the source
// stays in the rotation.
bool may_drop_source(const proto::EngineError& error) {
  switch (error.kind()) {
    case proto::ErrorKind::ChangedOnServer:
    case proto::ErrorKind::LinkExpired:
    case proto::ErrorKind::RangeIgnored:
      return true;
    case proto::ErrorKind::Status:
      return error.status_code() == 403 || error.status_code() == 404 || error.status_code() == 410;
    default:
      return false;
  }
}

}  // namespace

MirrorOpener::MirrorOpener(std::vector<std::shared_ptr<HttpSource>> sources) : sources_(std::move(sources)) {}

bool MirrorOpener::is_dropped(std::size_t position) {
  std::lock_guard lock(mutex_);
  return dropped_.contains(position);
}

void MirrorOpener::maybe_drop(std::size_t position, const proto::EngineError& error) {
  if (!may_drop_source(error)) return;
  {
    // Tested and changed under one hold, so concurrent failures never drop the last source.
    std::lock_guard lock(mutex_);
    // With three sources two can go: at two dropped, 2 + 1 >= 3 spares the third. A failed insert
    // means another call already dropped this position, so it is logged once.
    if (dropped_.size() + 1 >= sources_.size() || !dropped_.insert(position).second) return;
  }
  log::warn(log_target::kDownload, "mirror dropped", {{"mirror", sources_[position]->facts().final_url}, {"error", error.display()}});
}

boost::asio::awaitable<proto::Result<ByteStreamPtr>> MirrorOpener::try_mirrors(std::optional<ByteRange> range,
                                                                               const CancellationToken& token) {
  const std::size_t n = sources_.size();
  const std::size_t start = next_.fetch_add(1);
  std::optional<proto::EngineError> last;
  for (std::size_t k = 0; k < n; ++k) {
    // The shared counter spreads calls over the sources: with three of them and a start of 4, the
    // order is 1, 2, 0.
    const std::size_t position = (start + k) % n;
    if (is_dropped(position)) continue;
    auto stream = co_await sources_[position]->fetch_range(range, token);
    if (stream) co_return stream;
    maybe_drop(position, stream.error());
    last = std::move(stream.error());
  }
  if (last) co_return std::unexpected(std::move(*last));
  // Reached only when nothing was tried, as with an empty list, because `maybe_drop` leaves one
  // source in place.
  co_return std::unexpected(proto::EngineError::status(503));
}

boost::asio::awaitable<proto::Result<ByteStreamPtr>> MirrorOpener::open_range(std::uint64_t start, std::uint64_t end,
                                                                              const CancellationToken& token) {
  co_return co_await try_mirrors(ByteRange{start, end}, token);
}

boost::asio::awaitable<proto::Result<ByteStreamPtr>> MirrorOpener::open(const CancellationToken& token) {
  co_return co_await try_mirrors(std::nullopt, token);
}

std::optional<std::chrono::seconds> MirrorOpener::take_retry_after() {
  for (const auto& source : sources_) {
    // Stops at the first source that holds a wait; those of later sources stay stored for a later
    // call.
    if (auto delay = source->take_retry_after()) return delay;
  }
  return std::nullopt;
}

}  // namespace orvane::core::transfer
