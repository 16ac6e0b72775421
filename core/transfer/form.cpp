/*
 * Replays a stored form POST and hands on the body of the answer as the file's bytes. `open` runs
 * `repeat_form_request`, which settles the Origin first and lets `send_with_auth` build the
 * request anew for each round of the login exchange. The status and media type are judged next, so
 * a stream exists only for an accepted answer. The stored address, headers and body are read but
 * never changed, so a retry sends the same form.
 */
#include "core/transfer/form.hpp"

#include "base/url.hpp"
#include "core/names/filename.hpp"
#include "core/transfer/headers.hpp"
#include "core/transfer/http_source.hpp"

namespace orvane::core::transfer {
namespace {

// Statuses that become `form_rejected` rather than a plain status error: 419 does, while 404 or
// 500 does not.
bool refuses_repeat(int status) {
  switch (status) {
    case 400:
    case 403:
    case 405:
    case 409:
    case 410:
    case 419:
    case 422:
      return true;
    default:
      return false;
  }
}

// An opaque origin is written "null", which names no site; returning none lets `origin` move on
// from the Referer to the form's address.
std::optional<std::string> origin_of(std::string_view address) {
  auto url = base::Url::parse(address);
  if (!url) return std::nullopt;
  auto origin = url->origin();
  if (origin == "null") return std::nullopt;
  return origin;
}

}  // namespace

FormOpener::FormOpener(net::SharedHttpClient client, std::string address, HeaderMap headers, PostBody post,
                       std::shared_ptr<HttpAuth> auth)
    : client_(std::move(client)),
      address_(std::move(address)),
      headers_(std::move(headers)),
      post_(std::move(post)),
      auth_(std::move(auth)) {}

std::optional<std::string> FormOpener::origin() const {
  if (auto referer = headers_.find("Referer"); referer != headers_.end() && is_visible_text(referer->second)) {
    if (auto origin = origin_of(referer->second)) return origin;
  }
  return origin_of(address_);
}

net::HttpRequest FormOpener::build_form_request(const std::optional<std::string>& origin) const {
  net::HttpRequest request;
  request.url = address_;
  request.method = "POST";
  request.headers = request_headers(headers_);
  // An Origin among the download's own headers wins over the derived one.
  if (origin && !headers_.contains("Origin")) request.headers.push_back({"Origin", *origin});
  request.headers.push_back({"Content-Type", post_.content_type});
  request.headers.push_back({"Accept-Encoding", "identity"});
  request.body = post_.body;
  return request;
}

boost::asio::awaitable<proto::Result<ByteStreamPtr>> FormOpener::repeat_form_request(const CancellationToken& token) {
  const auto form_origin = origin();
  const RequestBuilder build = [&] { return build_form_request(form_origin); };
  auto response = co_await send_with_auth(*client_, build, *auth_, token);
  if (!response) co_return std::unexpected(std::move(response.error()));
  const int status = response->status();
  if (refuses_repeat(status)) co_return std::unexpected(proto::EngineError::form_rejected(static_cast<std::uint16_t>(status)));
  if (status < 200 || status > 299) co_return std::unexpected(proto::EngineError::status(static_cast<std::uint16_t>(status)));
  // There are no probed facts to compare with here, so any answer declared as HTML counts as a
  // page in place of the file.
  if (auto mime = response_mime(response->headers()); mime && is_html_mime(*mime)) {
    co_return std::unexpected(proto::EngineError::link_expired());
  }
  co_return std::make_unique<ResponseStream>(std::move(*response));
}

boost::asio::awaitable<proto::Result<ByteStreamPtr>> FormOpener::open_range(std::uint64_t, std::uint64_t,
                                                                            const CancellationToken&) {
  co_return std::unexpected(proto::EngineError::range_ignored());
}

boost::asio::awaitable<proto::Result<ByteStreamPtr>> FormOpener::open(const CancellationToken& token) {
  co_return co_await repeat_form_request(token);
}

}  // namespace orvane::core::transfer
