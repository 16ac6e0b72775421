// Host parsing of the WHATWG URL Standard: domains through UTS #46, IPv4 in all its number
// forms, IPv6, and opaque hosts of non-special schemes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include "base/unicode.hpp"
#include "base/url_detail.hpp"

namespace orvane::base::url_detail {
namespace {

// Turns the host text of a URL into one canonical spelling, or into nothing when it cannot be a
// host. parse_host picks the route: bracketed text is read and rewritten as IPv6, an opaque host
// is only checked and escaped, and anything else is percent-decoded, mapped to ASCII and, if its
// last label is numeric, read as IPv4. The number test comes last because it must see what
// decoding and mapping produced. The shared ICU instance is the one piece of state kept between
// calls.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char c) {
  const auto b = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// Returns views into `text`, which must outlive them. There is at least one part ("" gives one
// empty part, "1.2." gives "1", "2" and ""), so callers may use back() unchecked.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// ---- IPv4 ----

// Values past 2^32 all fail the same way, so they saturate instead of overflowing.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 40;

// The prefix picks the radix: "0x1F" is 31, "017" is 15, and "08" fails because 8 is no octal
// digit. A lone "0" stays decimal. Empty input fails, which is why "1..2" is no address.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping at each digit bounds the next product by 2^40 * 16, far inside 64 bits however long
    // the input is. The clamped value still exceeds the highest limit in parse_ipv4, 2^32.
    if (value > kIpv4Saturated) value = kIpv4Saturated;
  }
  return value;  // "0x" alone is 0
}

// A domain whose last label is a number is an IPv4 address or nothing: "a.0x1" must not
// resolve as a name.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still counts as numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // The parse below cannot replace this test: "09" is all digits yet fails as octal. Returning
  // true sends "a.09" to parse_ipv4, which rejects it instead of letting it pass as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers.back();
  // The last number fills the bytes the earlier ones left, so with n numbers it must be below
  // 256^(5 - n). "127.1" has n = 2: 1 is below 2^24, and (127 << 24) + 1 is 127.0.0.1.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// The embedded dotted IPv4 tail of an IPv6 address, written into two groups.
bool parse_ipv6_ipv4_tail(std::string_view input, std::size_t& pointer, Ipv6& address,
                          std::size_t& group_index) {
  // Four octets need two groups, so the tail can start no later than group 6.
  if (group_index > 6) return false;
  int numbers_seen = 0;
  while (pointer < input.size()) {
    if (numbers_seen > 0) {
      if (input[pointer] != '.' || numbers_seen >= 4) return false;
      ++pointer;
    }
    if (pointer >= input.size() || !is_ascii_digit(input[pointer])) return false;
    std::optional<int> octet;
    while (pointer < input.size() && is_ascii_digit(input[pointer])) {
      const int number = input[pointer] - '0';
      if (!octet) {
        octet = number;
      } else if (*octet == 0) {
        return false;  // no leading zeros
      } else {
        octet = *octet * 10 + number;
      }
      if (*octet > 255) return false;
      ++pointer;
    }
    address[group_index] = static_cast<std::uint16_t>(address[group_index] * 0x100 + *octet);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++group_index;
  }
  return numbers_seen == 4;
}

std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t group_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto eof = [&] { return pointer >= input.size(); };

  // A leading colon is valid only as "::". Here and in the loop, "::" claims one zero group at
  // once, and compress marks the group just after it.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++group_index;
    compress = group_index;
  }
  while (!eof()) {
    if (group_index == 8) return std::nullopt;
    if (input[pointer] == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      ++group_index;
      compress = group_index;
      continue;
    }
    int value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && is_ascii_hex_digit(input[pointer])) {
      value = value * 0x10 + hex_value(input[pointer]);
      ++pointer;
      ++length;
    }
    if (!eof() && input[pointer] == '.') {
      if (length == 0) return std::nullopt;
      pointer -= length;
      if (!parse_ipv6_ipv4_tail(input, pointer, address, group_index)) return std::nullopt;
      break;
    }
    if (!eof() && input[pointer] == ':') {
      ++pointer;
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[group_index] = static_cast<std::uint16_t>(value);
    ++group_index;
  }
  if (compress) {
    // Moves the groups read after "::" to the end, last one first, leaving zeros in the gap.
    // "1::2" has been stored as 1, 0, 2 with compress = 2 and group_index = 3, so a single swap
    // exchanges groups 2 and 7.
    std::size_t swaps = group_index - *compress;
    group_index = 7;
    while (group_index != 0 && swaps > 0) {
      std::swap(address[group_index], address[*compress + swaps - 1]);
      --group_index;
      --swaps;
    }
  } else if (group_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero groups becomes "::".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The group before has already written its ':', so one more completes the "::"; only a run
      // at the start writes both. 1:0:0:2:0:0:0:3 comes out as "1:0:0:2::3".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out;
}

// ---- domains ----

// One instance for the process: it is immutable, and ICU allows concurrent use.
const icu::IDNA* uts46() {
  // Initialisation runs once even when threads race for the first call. A failure is kept as null
  // and not retried, so every later domain that needs IDNA fails too.
  static const std::unique_ptr<icu::IDNA> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> made(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
            UIDNA_NONTRANSITIONAL_TO_UNICODE,
        status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return idna.get();
}

// Plain ASCII names need only lower-casing and skip ICU. A label starting with "xn--" does not,
// since its Punycode has to be validated.
bool needs_idna(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (const auto label : split_on_dots(domain)) {
    if (label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--")) return true;
  }
  return false;
}

// The URL Standard runs UTS #46 with CheckHyphens and VerifyDnsLength off (beStrict is
// false); ICU cannot switch those checks off, so their errors are ignored here.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (!needs_idna(domain)) {
    result = ascii_lower(domain);
  } else {
    const icu::IDNA* idna = uts46();
    if (!idna) return std::nullopt;  // ICU without its data: no name can be checked
    UErrorCode status = U_ZERO_ERROR;
    icu::IDNAInfo info;
    icu::StringByteSink<std::string> sink(&result);
    idna->nameToASCII_UTF8(domain, sink, info, status);
    if (U_FAILURE(status) || (info.getErrors() & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
  }
  // Both routes share these checks: the ASCII route has tested nothing yet, and the IDNA mapping
  // can itself produce forbidden characters, as when U+2100 becomes "a/c".
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  return result;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  }
  std::string out;
  percent_encode(out, input, EncodeSet::c0_control);
  return out;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialise_ipv6(*address) + "]";
  }
  if (is_opaque) return parse_opaque_host(input);
  const auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialise_ipv4(*address);
  }
  return ascii;
}

}  // namespace orvane::base::url_detail
