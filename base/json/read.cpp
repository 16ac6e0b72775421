/*
 * Builds the texts that the JSON readers return as ReadError. The type and value errors pass the
 * offending Value through describe, which hands strings to append_quoted and doubles to
 * format_float; the other errors need only names or a length. No state is kept between calls, and
 * failures are returned as values for the reader to wrap in std::unexpected.
 */
#include "base/json/read.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace orvane::json {
namespace {

// Escapes a string for a description: quote, backslash and control characters.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up don't compare as negative below; they are copied as
    // they are, which leaves UTF-8 sequences whole.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string format_float(double d) {
  // NaN and infinities must leave here, since their to_chars text has no exponent for the parsing
  // below to find.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out by magnitude.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over; otherwise exp10
  // would stay 0 for 1e+16.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int len = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  // 1.5e-7 has digits "15" and exp10 -7, so point is -6 and the exponent form is used.
  if (point > 16 || point <= -5) {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp10);
  } else if (point <= 0) {
    out += "0.";
    // 0.00015 has digits "15" and point -3: three zeros go in before the digits.
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= len) {
    out += digits;
    // 1500 has digits "15" and point 4, so two zeros restore the magnitude, giving "1500.0".
    out.append(static_cast<std::size_t>(point - len), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned numbers are fetched as 64-bit unsigned, so values above the signed maximum print
    // correctly.
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Value::value_t::string: {
      std::string out = "string ";
      append_quoted(out, v.get_ref<const std::string&>());
      return out;
    }
    // Containers are named by kind only, so their contents never enter the message.
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

ReadError invalid_type(const Value& v, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

// For input of an acceptable type whose content doesn't fit: 300 read as an 8-bit unsigned gives
// "invalid value: integer `300`, expected u8".
ReadError invalid_value(const Value& v, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(v), expected)};
}

// For an array that is too short, the positional reader passes the index of the first element it
// lacks, which equals the array's size.
ReadError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

ReadError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }

ReadError duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }

std::string expected_variants(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        // The comma goes before each name but the first, so none trails.
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

ReadError unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  return {fmt::format("unknown variant `{}`, expected {}", given, expected_variants(names))};
}

}  // namespace orvane::json
