#pragma once
// Internals shared by base/url*.cpp: the URL record the parser fills, and the host and
// percent-encoding steps of the WHATWG URL Standard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/url.hpp"

namespace orvane::base::url_detail {

// The URL Standard's URL record. `host` holds the serialised host (IPv6 in brackets).
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string opaque;             // the path, when opaque
  std::vector<std::string> path;  // the segments, otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };

// Appends `bytes` to `out`, percent-encoding those in `set` (every non-ASCII byte is).
void percent_encode(std::string& out, std::string_view bytes, EncodeSet set);
std::string percent_decode(std::string_view text);
using base::hex_value;

// The host parser: the serialised host, or nothing on failure.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

// Drops tabs and newlines and makes the text well-formed UTF-8, as the parser does with
// its input and with a setter's value.
std::string strip_tabs_and_newlines(std::string_view input);

// The basic URL parser, without a state override.
std::optional<Record> parse_record(std::string_view input, const Record* base);

struct Access {
  static Record record(const Url& url);
  static Url build(const Record& record);
};

}  // namespace orvane::base::url_detail
