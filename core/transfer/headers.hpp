#pragma once
// Reading the few response headers the transfers judge, and turning a download's request headers
// into a request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transfer/job.hpp"
#include "core/net/http_client.hpp"

namespace orvane::core::transfer {

// Visible ASCII (0x20-0x7E) or tab throughout: the only header values we read as text.
bool is_visible_text(std::string_view value);

// The first header of that name (any letter case) when its value is visible text.
std::optional<std::string_view> text_header(const std::vector<net::Header>& headers, std::string_view name);

// Every header of that name whose value is visible text, in the order sent.
std::vector<std::string_view> text_headers(const std::vector<net::Header>& headers, std::string_view name);

// The media type of the first Content-Type, as `mime_from_headers` reads it.
std::optional<std::string> response_mime(const std::vector<net::Header>& headers);

// The download's headers in request form, in map order.
std::vector<net::Header> request_headers(const HeaderMap& headers);

// Whether two addresses share scheme, host and port (the URL Standard's origin); never for one that
// does not parse or has an opaque origin.
bool same_origin(std::string_view a, std::string_view b);

// The headers that log the user in to one site: Authorization and Cookie. Proxy-Authorization is
// the proxy's and goes wherever the proxy is used.
bool is_credential_header(std::string_view name);

// `headers` for a request to `target`, when they were given for `given_for`: the credential headers
// stay only on the same origin.
HeaderMap headers_for(const HeaderMap& headers, std::string_view given_for, std::string_view target);

}  // namespace orvane::core::transfer
