/*
 * Filters the headers that transfers read and chooses which ones they send. The text readers
 * return views into the caller's vector, which must outlive them. On the sending side,
 * `headers_for` relies on `same_origin` to decide whether login headers may travel.
 */
#include "core/transfer/headers.hpp"

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/names/filename.hpp"

namespace orvane::core::transfer {

bool is_visible_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

// Looks at the first match only: when its value is not visible text the result is none, even if a
// later header of that name is.
std::optional<std::string_view> text_header(const std::vector<net::Header>& headers, std::string_view name) {
  const net::Header* found = net::find_header(headers, name);
  if (!found || !is_visible_text(found->value)) return std::nullopt;
  return std::string_view(found->value);
}

std::vector<std::string_view> text_headers(const std::vector<net::Header>& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& header : headers) {
    if (base::ascii_iequals(header.name, name) && is_visible_text(header.value)) values.emplace_back(header.value);
  }
  return values;
}

std::optional<std::string> response_mime(const std::vector<net::Header>& headers) {
  const net::Header* found = net::find_header(headers, "Content-Type");
  if (!found) return std::nullopt;
  return mime_from_content_type(found->value);
}

std::vector<net::Header> request_headers(const HeaderMap& headers) {
  std::vector<net::Header> out;
  // Room for the two headers `build_range_request` may append, Accept-Encoding and Range.
  out.reserve(headers.size() + 2);
  for (const auto& [name, value] : headers) out.push_back({name, value});
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto first = base::Url::parse(a);
  const auto second = base::Url::parse(b);
  if (!first || !second) return false;
  const auto origin = first->origin();
  // Two opaque origins both read "null" and would compare equal, so that value is ruled out first.
  return origin != "null" && origin == second->origin();
}

bool is_credential_header(std::string_view name) {
  return base::ascii_iequals(name, "Authorization") || base::ascii_iequals(name, "Cookie");
}

HeaderMap headers_for(const HeaderMap& headers, std::string_view given_for, std::string_view target) {
  // An address that does not parse counts as another origin and loses the login headers; so does
  // the same host under http instead of https.
  if (same_origin(given_for, target)) return headers;
  HeaderMap kept;
  for (const auto& [name, value] : headers) {
    if (!is_credential_header(name)) kept.emplace(name, value);
  }
  return kept;
}

}  // namespace orvane::core::transfer
