/*
 * Turns the raw parts of a request into values the routes can use, or into the finished answer
 * that refuses them. Query readers share one path: query_pairs splits, decodes and filters the
 * text, then number_field, text_field and states_field each pick their key from the map, giving
 * null where it is absent. An error travels up as a ready Response, so a caller only has to hand
 * it on. Body and path segment have their own readers and their own refusals.
 */
#include "daemon/rest/extract.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include <boost/beast/http/field.hpp>

#include "base/hex.hpp"
#include "base/unicode.hpp"

namespace orvane::daemon::rest {
namespace {

constexpr std::string_view kQueryRefusal = "Failed to deserialize query string: ";

Response query_refusal(std::string_view why) {
  return text_response(http::status::bad_request, std::string(kQueryRefusal) + std::string(why));
}

// The query's pairs for the keys in `wanted`, decoded; a wanted key given twice is an error.
std::expected<std::map<std::string, std::string, std::less<>>, Response> query_pairs(
    std::string_view query, std::initializer_list<std::string_view> wanted) {
  // The transparent comparator lets the field readers look up a string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // The key is decoded before it is compared, so "%73tate=x" counts as "state". Without a "=",
    // the whole pair is the key and the value is empty.
    const std::string key = base::to_valid_utf8(percent_decode(pair.substr(0, eq), true));
    // Unknown keys are skipped before the duplicate check, so "x=1&x=2" is no error while
    // "limit=1&limit=2" is.
    if (std::find(wanted.begin(), wanted.end(), key) == wanted.end()) continue;
    std::string value = eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1), true);
    if (out.contains(key)) return std::unexpected(query_refusal("duplicate field `" + key + "`"));
    out.emplace(key, base::to_valid_utf8(value));
  }
  return out;
}

// A decimal number of type N: a leading "+" is allowed, "-" only for signed types.
template <class N>
std::optional<N> decimal(std::string_view text) {
  // std::from_chars does not accept a leading "+", so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !(text.front() == '-' || (text.front() >= '0' && text.front() <= '9'))) return std::nullopt;
  if (text.front() == '-' && !std::numeric_limits<N>::is_signed) return std::nullopt;
  N value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both conditions are needed: the error code catches a number too large for N, such as
  // 4294967296 for 32 bits, and the end pointer catches leftovers, as in "12x".
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps three results apart: null for an absent key, the number, or a refusal. An empty value is
// present but unreadable, so "limit=" is refused rather than taken as absent.
template <class N>
std::expected<json::Value, Response> number_field(const std::map<std::string, std::string, std::less<>>& pairs,
                                                  std::string_view key) {
  auto it = pairs.find(key);
  if (it == pairs.end()) return json::Value(nullptr);
  auto n = decimal<N>(it->second);
  if (!n) {
    return std::unexpected(query_refusal(std::string(key) + ": invalid " +
                                         (std::numeric_limits<N>::is_signed ? "signed" : "unsigned") +
                                         " integer `" + it->second + "`"));
  }
  return json::Value(*n);
}

// Unlike an absent key, an empty value stays an empty text and does not become null.
json::Value text_field(const std::map<std::string, std::string, std::less<>>& pairs, std::string_view key) {
  auto it = pairs.find(key);
  if (it == pairs.end()) return nullptr;
  return it->second;
}

// The state names between commas, untrimmed, empty ones kept.
json::Value states_field(const std::map<std::string, std::string, std::less<>>& pairs) {
  auto it = pairs.find("state");
  if (it == pairs.end()) return nullptr;
  json::Value states = json::Value::array();
  std::string_view rest = it->second;
  // The piece is stored before the test for a further comma, so the last one is not lost: "a,,b"
  // gives "a", "" and "b", and an empty value gives one empty name.
  for (;;) {
    const auto comma = rest.find(',');
    states.push_back(std::string(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return states;
}

// "application/json" or "application/<anything>+json", parameters allowed, case aside.
bool is_json_content_type(std::string_view value) {
  // Parameters are cut off at the first semicolon before the comparison, so "Application/JSON;
  // charset=utf-8" is compared as "application/json".
  const std::string type = base::ascii_lower(base::trim(value.substr(0, value.find(';'))));
  if (type == kJsonType) return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

}  // namespace

// Works in a single pass and does not look at its own output again, so "%2541" becomes "%41" and
// not "A". The result may hold arbitrary bytes; the callers here deal with UTF-8 themselves.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && base::hex_value(text[i + 1]) >= 0 &&
               base::hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(base::hex_value(text[i + 1]) * 16 + base::hex_value(text[i + 2])));
      // Skips the two digits just used; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<json::Value, Response> list_params_from_query(std::string_view query) {
  auto pairs = query_pairs(query, {"state", "category", "queue", "search", "offset", "limit"});
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  json::Value params{{"states", states_field(*pairs)}, {"search", text_field(*pairs, "search")}};
  // Ids are read as signed 64-bit numbers, but offset and limit below as unsigned 32-bit ones, so
  // "offset=-1" is refused. The first unreadable field in this order decides the answer.
  for (std::string_view key : {"category", "queue"}) {
    auto n = number_field<std::int64_t>(*pairs, key);
    if (!n) return std::unexpected(std::move(n.error()));
    params[std::string(key)] = std::move(*n);
  }
  for (std::string_view key : {"offset", "limit"}) {
    auto n = number_field<std::uint32_t>(*pairs, key);
    if (!n) return std::unexpected(std::move(n.error()));
    params[std::string(key)] = std::move(*n);
  }
  return params;
}

std::expected<bool, Response> delete_files_from_query(std::string_view query) {
  auto pairs = query_pairs(query, {"delete_files"});
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  auto it = pairs->find("delete_files");
  // The comparison is exact, so "True", "1" and an empty value all reach the refusal at the end.
  if (it == pairs->end() || it->second == "false") return false;
  if (it->second == "true") return true;
  return std::unexpected(query_refusal("delete_files: provided string was not `true` or `false`"));
}

// The content type is checked before the body is parsed, so a wrong type gives 415 even when the
// body is broken too. After that, bad syntax gives 400 and an unrepresentable number 422.
std::expected<json::Value, Response> json_body(const Request& request) {
  auto type = request.find(http::field::content_type);
  if (type == request.end() || !is_json_content_type(std::string_view(type->value().data(), type->value().size()))) {
    return std::unexpected(
        text_response(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`"));
  }
  auto value = json::parse(request.body());
  if (!value) {
    // The only reading that is not about the syntax: a number no float can hold.
    if (value.error().message.starts_with("number out of range")) {
      return std::unexpected(text_response(http::status::unprocessable_entity,
                                           "Failed to deserialize the JSON body into the target type: " +
                                               value.error().message));
    }
    return std::unexpected(
        text_response(http::status::bad_request, "Failed to parse the request body as JSON: " + value.error().message));
  }
  return std::move(*value);
}

// In a path "+" is an ordinary character, hence the false. Bytes that are not UTF-8 are refused
// here, whereas query values are passed through to_valid_utf8.
std::expected<std::string, Response> path_text(std::string_view segment) {
  std::string text = percent_decode(segment, false);
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(text_response(http::status::bad_request, "Invalid URL: the path is not valid UTF-8"));
  }
  return text;
}

}  // namespace orvane::daemon::rest
