#include "core/transfer/http_source.hpp"

#include <array>

#include "base/decimal.hpp"
#include "base/unicode.hpp"
#include "core/names/filename.hpp"
#include "core/log/log.hpp"
#include "core/log/targets.hpp"
#include "core/transfer/headers.hpp"

namespace orvane::core::transfer {
namespace {

// ---- RFC 2822 dates ----

struct Cursor {
  std::string_view s;

  bool at_end() const { return s.empty(); }
  bool space() {
    if (s.empty() || (s.front() != ' ' && s.front() != '\t')) return false;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return true;
  }
  void skip_space() { space(); }
  bool literal(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  // Between `min` and `max` digits.
  std::optional<int> digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') value = value * 10 + (s[n++] - '0');
    if (n < min || (n < s.size() && s[n] >= '0' && s[n] <= '9')) return std::nullopt;
    s.remove_prefix(n);
    return value;
  }
  std::string_view letters() {
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z'))) ++n;
    auto word = s.substr(0, n);
    s.remove_prefix(n);
    return word;
  }
};

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <std::size_t N>
std::optional<int> index_of(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (base::ascii_iequals(names[i], word)) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDaysIn = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDaysIn[static_cast<std::size_t>(month - 1)];
}

// The zone's offset east of UTC in minutes.
std::optional<int> zone_offset(Cursor& c) {
  if (c.literal('+') || (!c.s.empty() && c.s.front() == '-')) {
    const bool west = c.literal('-');
    auto hhmm = c.digits(4, 4);
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    const int minutes = *hhmm / 100 * 60 + *hhmm % 100;
    return west ? -minutes : minutes;
  }
  const auto word = base::ascii_lower(c.letters());
  if (word == "gmt" || word == "ut") return 0;
  if (word == "edt") return -4 * 60;
  if (word == "est" || word == "cdt") return -5 * 60;
  if (word == "cst" || word == "mdt") return -6 * 60;
  if (word == "mst" || word == "pdt") return -7 * 60;
  if (word == "pst") return -8 * 60;
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_rfc2822_date(std::string_view text) {
  Cursor c{base::trim(text)};
  std::optional<int> weekday;
  if (!c.s.empty() && !(c.s.front() >= '0' && c.s.front() <= '9')) {
    weekday = index_of(kDays, c.letters());
    if (!weekday) return std::nullopt;
    c.skip_space();
    if (!c.literal(',')) return std::nullopt;
    c.skip_space();
  }
  const auto day = c.digits(1, 2);
  if (!day || !c.space()) return std::nullopt;
  const auto month = index_of(kMonths, c.letters());
  if (!month || !c.space()) return std::nullopt;
  const auto year = c.digits(4, 4);
  if (!year || *year < 1900 || !c.space()) return std::nullopt;
  const auto hour = c.digits(2, 2);
  if (!hour || !c.literal(':')) return std::nullopt;
  const auto minute = c.digits(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (c.literal(':')) {
    auto s = c.digits(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  if (!c.space()) return std::nullopt;
  const auto offset = zone_offset(c);
  if (!offset || !c.at_end()) return std::nullopt;
  if (*day < 1 || *day > days_in_month(*year, *month + 1) || *hour > 23 || *minute > 59 || second > 60) {
    return std::nullopt;
  }
  const auto days = days_from_civil(*year, *month + 1, *day);
  // 1970-01-01 was a Thursday.
  if (weekday && static_cast<int>(((days % 7) + 11) % 7) != *weekday) return std::nullopt;
  return days * 86400 + *hour * 3600 + *minute * 60 + second - std::int64_t{*offset} * 60;
}

std::optional<std::chrono::seconds> retry_after_delay(const std::vector<net::Header>& headers,
                                                      std::int64_t now_unix_ms) {
  auto value = text_header(headers, "Retry-After");
  if (!value) return std::nullopt;
  const auto text = base::trim(*value);
  const auto cap = static_cast<std::uint64_t>(kMaxRetryAfter.count());
  if (auto seconds = base::parse_decimal(text)) return std::chrono::seconds(std::min(*seconds, cap));
  auto date = parse_rfc2822_date(text);
  if (!date) return std::nullopt;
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
    if (auto page = reject_html_page(facts_, headers); !page) co_return std::unexpected(std::move(page.error()));
    if (range) {
      const auto answered = parse_content_range(headers);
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
    const std::size_t position = (start + k) % n;
    if (is_dropped(position)) continue;
    auto stream = co_await sources_[position]->fetch_range(range, token);
    if (stream) co_return stream;
    maybe_drop(position, stream.error());
    last = std::move(stream.error());
  }
  if (last) co_return std::unexpected(std::move(*last));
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
    if (auto delay = source->take_retry_after()) return delay;
  }
  return std::nullopt;
}

}  // namespace orvane::core::transfer
