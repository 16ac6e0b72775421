/*
 * Holds the two decisions of the event socket that need no connection. upgrade_refusal runs first,
 * on the bare request, so that a refused client is answered before anything is subscribed;
 * event_text_for_socket then runs for each event about to be sent. Both depend on their argument
 * alone.
 */
#include "daemon/rest/event_checks.hpp"

#include <boost/beast/http/field.hpp>

#include "base/unicode.hpp"

namespace orvane::daemon::rest {
namespace {

constexpr std::string_view kMaskedToken = "***";

// An absent header reads as empty text, so it fails the comparisons below just as a wrong value
// does.
std::string first_value(const Request& request, http::field name) {
  auto it = request.find(name);
  if (it == request.end()) return {};
  return std::string(it->value().data(), it->value().size());
}

}  // namespace

// The checks run in a fixed order and the first failure decides the answer, so a POST without any
// upgrade headers gets the method refusal.
std::optional<Response> upgrade_refusal(const Request& request) {
  auto refuse = [](http::status status, std::string_view text) { return text_response(status, std::string(text)); };
  if (request.method() != http::verb::get) {
    return refuse(http::status::method_not_allowed, "Request method must be `GET`");
  }
  // A substring search, because the header may list several options: "keep-alive, Upgrade" passes.
  if (base::ascii_lower(first_value(request, http::field::connection)).find("upgrade") == std::string::npos) {
    return refuse(http::status::bad_request, "Connection header did not include 'upgrade'");
  }
  if (!base::ascii_iequals(first_value(request, http::field::upgrade), "websocket")) {
    return refuse(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
  }
  if (!base::ascii_iequals(first_value(request, http::field::sec_websocket_version), "13")) {
    return refuse(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (request.find(http::field::sec_websocket_key) == request.end()) {
    return refuse(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  // Only an HTTP/1.1 connection can switch protocols.
  if (request.version() != 11) {
    return refuse(http::status::upgrade_required,
                  "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

std::string event_text_for_socket(const proto::Event& event) {
  const auto* changed = std::get_if<proto::event::SettingsChanged>(&event);
  // "api.token" is one flat key with a dot in it, not a nested object. Events without it are
  // written out directly, with no copy made.
  if (!changed || !changed->values.is_object() || !changed->values.contains("api.token")) {
    return proto::event_to_json_text(event);
  }
  // The event arrives const, so the token is replaced in a copy and the caller's event keeps the
  // real value.
  proto::event::SettingsChanged masked = *changed;
  masked.values["api.token"] = kMaskedToken;
  return proto::event_to_json_text(proto::Event{std::move(masked)});
}

}  // namespace orvane::daemon::rest
