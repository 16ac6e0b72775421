/*
 * Turns one GET of the first byte into the facts of a file. `probe_url` sends the request through
 * the login handling, then `probe_result` judges the answer by status and headers alone, with
 * small helpers that each read one fact. The status is looked at first, since it decides which
 * header can tell the size of the file.
 */
#include "core/transfer/probe.hpp"

#include "base/decimal.hpp"
#include "base/unicode.hpp"
#include "core/names/filename.hpp"
#include "core/transfer/headers.hpp"

namespace orvane::core::transfer {
namespace {

// The total after the last "/" of a Content-Range, when it is a number.
std::optional<std::uint64_t> content_range_total(const std::vector<net::Header>& headers) {
  auto value = text_header(headers, "Content-Range");
  if (!value) return std::nullopt;
  const auto slash = value->rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return base::parse_decimal(value->substr(slash + 1));
}

std::optional<std::string> optional_text(const std::vector<net::Header>& headers, std::string_view name) {
  auto value = text_header(headers, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// An empty file cannot serve "bytes=0-0": the server says so with the total 0.
bool is_empty_file_answer(int status, const std::vector<net::Header>& headers) {
  if (status != 416) return false;
  auto value = text_header(headers, "Content-Range");
  return value && base::trim(*value) == "bytes */0";
}

// A Content-Disposition that yields no name falls through to the final address, and that to a
// fixed word. Each way out passes through `sanitize_filename`.
std::string offered_name(const std::vector<net::Header>& headers, const std::string& final_url) {
  if (const auto* header = net::find_header(headers, "Content-Disposition")) {
    if (auto name = filename_from_content_disposition(base::to_valid_utf8(header->value))) return sanitize_filename(*name);
  }
  if (auto name = filename_from_url(final_url)) return sanitize_filename(*name);
  return sanitize_filename("download");
}

}  // namespace

net::HttpRequest probe_request(std::string_view address, const HeaderMap& headers) {
  net::HttpRequest request;
  request.url = std::string(address);
  request.headers = request_headers(headers);
  request.headers.push_back({"Range", "bytes=0-0"});
  request.headers.push_back({"Accept-Encoding", "identity"});
  return request;
}

proto::Result<ProbeResult> probe_result(int status, const std::vector<net::Header>& headers,
                                        const std::string& final_url) {
  // Worked out before the status check, because a 416 would otherwise end as an error.
  const bool empty_file = is_empty_file_answer(status, headers);
  if ((status < 200 || status > 299) && !empty_file) {
    return std::unexpected(proto::EngineError::status(static_cast<std::uint16_t>(status)));
  }
  ProbeResult result;
  result.final_url = final_url;
  if (empty_file) {
    result.size = 0;
    result.resumable = true;
  } else if (status == 206) {
    result.size = content_range_total(headers);
    result.resumable = result.size.has_value();
  } else if (auto length = text_header(headers, "Content-Length")) {
    // Another 2xx did not answer with a range, so the length is taken as the whole file's and
    // `resumable` stays false.
    result.size = base::parse_decimal(base::trim(*length));
  }
  result.filename = offered_name(headers, final_url);
  result.etag = optional_text(headers, "ETag");
  result.last_modified = optional_text(headers, "Last-Modified");
  result.mime = response_mime(headers);
  return result;
}

boost::asio::awaitable<proto::Result<ProbeResult>> probe_url(const net::HttpClient& client, std::string address,
                                                              HeaderMap headers, HttpAuth& auth) {
  // Captures this coroutine's own parameters by reference: they live in its frame until the
  // awaited send is over, so the request can be built again for a login.
  const RequestBuilder build = [&] { return probe_request(address, headers); };
  // Deliberately not the download's token: a probe under way ends with the server's answer.
  const CancellationToken never;
  auto response = co_await send_with_auth(client, build, auth, never);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return probe_result(response->status(), response->headers(), response->effective_url());
}

}  // namespace orvane::core::transfer
