// Upgrade requests to /api/v1/events as they come off the wire: the checks before the switch,
// the subprotocol entry the answer echoes, and the text of a "settings.changed" made of the body,
// which never carries the API token.

#include "daemon/rest/event_checks.hpp"
#include "daemon/rest/guard.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "tests/fuzz/http_request.hpp"

namespace {

using namespace orvane::daemon::rest;
namespace json = orvane::json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = orvane::fuzz::listener_request(orvane::fuzz::text(data, size));
  if (!parsed) return 0;
  const Request& request = *parsed;

  if (auto refusal = upgrade_refusal(request)) {
    const int status = static_cast<int>(refusal->result());
    orvane::fuzz::require(status == 400 || status == 405 || status == 426, "a refusal status");
    orvane::fuzz::require(!refusal->body().empty(), "a refusal says why");
  } else {
    orvane::fuzz::require(request.method() == http::verb::get, "only GET switches");
    orvane::fuzz::require(request.find(http::field::sec_websocket_key) != request.end(), "a key to answer");
  }
  if (auto entry = bearer_from_subprotocol(request)) {
    orvane::fuzz::require(entry->starts_with("bearer."), "only bearer entries are chosen");
  }

  auto values = json::parse(request.body());
  if (!values || !values->is_object()) return 0;
  orvane::proto::event::SettingsChanged changed;
  changed.values = *values;
  const auto text = event_text_for_socket(orvane::proto::Event{changed});
  auto back = json::parse(text);
  orvane::fuzz::require(back.has_value(), "the event is JSON");
  if (values->contains("api.token")) {
    orvane::fuzz::require((*back)["values"]["api.token"] == "***", "the token is masked");
  }
  return 0;
}
