// The text-level readers of DASH manifests: templates, durations and byte ranges.

#include <cmath>
#include <limits>

#include "base/decimal.hpp"
#include "core/streams/dash.hpp"

namespace orvane::core::streams {
namespace {

// Wider padding than this is outside the formatting range; such an identifier is written unpadded.
constexpr std::uint64_t kMaxTemplateWidth = 65'535;

// The width is a minimum: 7 at width 5 gives "00007", while 123456 at width 5 is written whole.
// Width 0 means no padding.
void append_padded(std::string& out, std::uint64_t value, std::uint64_t width) {
  const auto digits = std::to_string(value);
  if (width <= kMaxTemplateWidth && digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Takes the text between two dollar signs and splits it at "%0". For "Number%05d" the name is
// "Number" and the rest, "5d", loses its "d" to leave a width of 5.
void append_identifier(std::string& out, std::string_view identifier, std::string_view representation_id,
                       std::uint64_t bandwidth, std::uint64_t number, std::uint64_t time) {
  const auto format = identifier.find("%0");
  const auto name = identifier.substr(0, format);
  std::uint64_t width = 0;
  if (format != std::string_view::npos) {
    auto spec = identifier.substr(format + 2);
    while (spec.ends_with('d')) spec.remove_suffix(1);
    // A width that doesn't parse becomes 0, so the value is still written, only unpadded.
    width = base::parse_decimal(spec).value_or(0);
  }
  // "$$" arrives here as an empty identifier and stands for one literal dollar sign.
  if (name.empty()) {
    out += '$';
  } else if (name == "Time") {
    append_padded(out, time, width);
  } else if (name == "Number") {
    append_padded(out, number, width);
  } else if (name == "Bandwidth") {
    append_padded(out, bandwidth, width);
  } else if (name == "RepresentationID") {
    out += representation_id;
  } else {
    out += '$';
    out += name;
    out += '$';
  }
}

}  // namespace

std::string fill_dash_template(std::string_view pattern, std::string_view representation_id, std::uint64_t bandwidth,
                               std::uint64_t number, std::uint64_t time) {
  std::string out;
  // Pieces between dollar signs alternate between literal text and identifier, and this flag flips
  // at each one. "seg-$Number%03d$.m4s" with number 7 splits into "seg-", "Number%03d" and ".m4s",
  // giving "seg-007.m4s".
  bool identifier = false;
  for (;;) {
    const auto dollar = pattern.find('$');
    const auto piece = pattern.substr(0, dollar);
    if (identifier) {
      append_identifier(out, piece, representation_id, bandwidth, number, time);
    } else {
      out += piece;
    }
    if (dollar == std::string_view::npos) break;
    pattern.remove_prefix(dollar + 1);
    identifier = !identifier;
  }
  return out;
}

// Adds up the day part and the time part: "PT1H2M3.5S" gives 3600 + 120 + 3.5 = 3723.5.
std::optional<double> parse_iso8601_duration(std::string_view text) {
  if (!text.starts_with('P')) return std::nullopt;
  text.remove_prefix(1);
  const auto t = text.find('T');
  const auto date = text.substr(0, t);
  double seconds = 0;
  if (date.ends_with('D')) {
    auto days = base::parse_float(date.substr(0, date.size() - 1));
    if (!days) return std::nullopt;
    seconds += *days * 86'400;
  }
  if (t == std::string_view::npos) return seconds;
  std::string_view rest = text.substr(t + 1);
  std::size_t start = 0;
  // Each unit letter closes the number that began at `start`. Only text after the "T" gets here,
  // so "M" can only mean minutes.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char unit = rest[i];
    if (unit != 'H' && unit != 'M' && unit != 'S') continue;
    auto value = base::parse_float(rest.substr(start, i - start));
    if (!value) return std::nullopt;
    seconds += *value * (unit == 'H' ? 3'600 : unit == 'M' ? 60 : 1);
    start = i + 1;
  }
  // Refuses a sum that overflowed to infinity or became NaN.
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

// Both ends are inclusive, hence the added one: "100-199" starts at 100 and is 100 bytes long.
std::optional<ByteRange> read_dash_byte_range(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = base::parse_decimal(text.substr(0, dash));
  const auto last = base::parse_decimal(text.substr(dash + 1));
  // The whole 64-bit span has a length one past what 64 bits hold.
  if (!first || !last || *last < *first || *last - *first == std::numeric_limits<std::uint64_t>::max()) {
    return std::nullopt;
  }
  return ByteRange{*first, *last - *first + 1};
}

}  // namespace orvane::core::streams
