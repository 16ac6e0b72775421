// Response fields the transfer reads: Retry-After (seconds or an HTTP date), the date itself, and
// Content-Range. The input before its first NUL is the header value; up to 8 bytes after it are
// the current time. An accepted date must come back to the same second from its plain GMT form.

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "core/transfer/http_source.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace orvane;
using core::net::Header;

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
struct Civil {
  std::int64_t year;
  int month;
  int day;
};
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

std::string gmt_text(std::int64_t seconds) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const std::int64_t in_day = seconds - days * 86400;
  const Civil c = civil_from_days(days);
  return fmt::format("{:02} {} {:04} {:02}:{:02}:{:02} GMT", c.day, kMonths[c.month - 1], c.year, in_day / 3600,
                     in_day / 60 % 60, in_day % 60);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [value, rest] = fuzz::split_at_nul(fuzz::text(data, size));
  std::int64_t now_ms = 0;
  if (!rest.empty()) std::memcpy(&now_ms, rest.data(), std::min(rest.size(), sizeof now_ms));

  const std::vector<Header> headers{{"Retry-After", std::string(value)}, {"Content-Range", std::string(value)}};
  if (const auto delay = core::transfer::retry_after_delay(headers, now_ms)) {
    ORVANE_FUZZ_REQUIRE(delay->count() >= 0 && *delay <= core::transfer::kMaxRetryAfter);
  }
  (void)core::transfer::parse_content_range(headers);

  if (const auto date = base::parse_rfc2822_date(value)) {
    const Civil day = civil_from_days(*date >= 0 ? *date / 86400 : (*date - 86399) / 86400);
    // A zone offset can move an accepted date across the ends of the range the reader takes.
    if (day.year >= 1900 && day.year <= 9999) {
      ORVANE_FUZZ_REQUIRE(base::parse_rfc2822_date(gmt_text(*date)) == date);
    }
  }
  return 0;
}
