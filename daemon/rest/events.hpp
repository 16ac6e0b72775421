#pragma once
// GET /api/v1/events: the engine's events, one WebSocket text message each, for as long as the
// connection lives. The stream goes one way; what the client sends is read only to notice that it
// leaves. A client that stops reading is dropped once a send has waited `kEventSendTimeout`.

#include <chrono>
#include <string>

#include "daemon/rest/resources.hpp"
#include "daemon/rest/router.hpp"

namespace orvane::daemon::rest {

inline constexpr auto kEventSendTimeout = std::chrono::seconds(10);

// Registers the route behind the guard of `state`.
void add_event_socket(Router& router, const RestState& state);

}  // namespace orvane::daemon::rest
