/*
 * Decides whether a request may reach a route, and builds the error answers and headers that go
 * with it. authorize_request checks the origin, then the host, then the token, and returns the
 * first refusal or none. The token comes from offered_token, which looks at the Authorization
 * header and then at the WebSocket subprotocols. The expected values sit in an Access made once by
 * make_access and shared by its copies.
 */
#include "daemon/rest/guard.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/beast/http/field.hpp>

#include "base/unicode.hpp"

namespace orvane::daemon::rest {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kSubprotocolBearer = "bearer.";

// A header value read as text: only visible ASCII and tab, else it counts as absent.
std::optional<std::string_view> visible_value(const Request& request, http::field name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
  if (!visible) return std::nullopt;
  return value;
}

// The token a request offers: the Authorization header of the "Bearer " form decides alone;
// without one, a "bearer." subprotocol entry.
std::optional<std::string_view> offered_token(const Request& request) {
  // The prefix must match exactly, capital and space included. A header in another form is passed
  // over and the subprotocol is tried, but a wrong token in this form is final.
  if (auto auth = visible_value(request, http::field::authorization); auth && auth->starts_with(kBearer)) {
    return auth->substr(kBearer.size());
  }
  auto entry = bearer_from_subprotocol(request);
  if (!entry) return std::nullopt;
  return entry->substr(kSubprotocolBearer.size());
}

}  // namespace

Access make_access(std::uint16_t port, std::string token) {
  const std::string p = std::to_string(port);
  return Access{std::make_shared<const std::string>(std::move(token)),
                std::make_shared<const std::array<std::string, 2>>(
                    std::array<std::string, 2>{"127.0.0.1:" + p, "localhost:" + p})};
}

bool token_matches(std::string_view candidate, std::string_view token) {
  // An empty configured token matches nothing, not even an empty candidate. The equal lengths also
  // keep the loop below within both texts.
  if (token.empty() || candidate.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Differences are collected without leaving the loop early, so the time taken does not tell
    // how many leading characters were right.
    diff |= static_cast<unsigned char>(candidate[i] ^ token[i]);
  }
  return diff == 0;
}

bool host_allowed(const Request& request, const std::array<std::string, 2>& allowed) {
  // A missing or unreadable Host becomes empty text, which equals neither of the values
  // make_access builds. The port is part of the comparison, so a bare "localhost" is refused.
  const std::string_view host = visible_value(request, http::field::host).value_or("");
  return host == allowed[0] || host == allowed[1];
}

// Returns the first matching entry whole, prefix included: "chat, bearer.abc" gives "bearer.abc".
// The event socket echoes that entry in its answer, while offered_token cuts the prefix off. The
// view points into the request and must not outlive it.
std::optional<std::string_view> bearer_from_subprotocol(const Request& request) {
  auto value = visible_value(request, http::field::sec_websocket_protocol);
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = base::trim(rest.substr(0, comma));
    if (piece.size() >= kSubprotocolBearer.size() && piece.starts_with(kSubprotocolBearer)) return piece;
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<Response> authorize_request(const Access& access, const Request& request) {
  // Presence alone is enough, whatever the value. The header is looked up directly because
  // visible_value would report one with unusual bytes as absent.
  if (request.find(http::field::origin) != request.end()) {
    return rest_error_response(http::status::forbidden, "origin_forbidden", "requests from web pages are not allowed");
  }
  if (!host_allowed(request, *access.allowed_hosts)) {
    return rest_error_response(http::status::forbidden, "bad_host",
                               "Host must be 127.0.0.1:<port> or localhost:<port>");
  }
  auto candidate = offered_token(request);
  if (!candidate || !token_matches(*candidate, *access.token)) {
    auto refusal = rest_error_response(http::status::unauthorized, "unauthorized", "missing or wrong token");
    // HTTP expects a 401 answer to name the scheme to use, which this header does.
    refusal.set(http::field::www_authenticate, "Bearer");
    return refusal;
  }
  return std::nullopt;
}

Response rest_error_response(http::status status, std::string_view reason, std::string_view message) {
  return json_response(status, json::Value{{"error", {{"code", -32000}, {"message", message}, {"reason", reason}}}});
}

void add_security_headers(Response& response) {
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
}

}  // namespace orvane::daemon::rest
