#pragma once
// What the event socket decides on its own, apart from the connection: whether an upgrade request
// may switch protocols, and the text each event goes out as.

#include <optional>
#include <string>

#include "daemon/rest/http.hpp"
#include "proto/events.hpp"

namespace orvane::daemon::rest {

// The refusal of an upgrade request (the exact plain texts), or none when it may switch protocols.
std::optional<Response> upgrade_refusal(const Request& request);

// The event's JSON text as a socket client gets it: the API token of a "settings.changed" is
// masked, since the clients it is sent to may be the ones it is being taken from.
std::string event_text_for_socket(const proto::Event& event);

}  // namespace orvane::daemon::rest
