#pragma once
// The page side of the bridge: the document-start script every window's top frame gets, and the
// script that hands an app event to a window's handlers.

#include <string>
#include <string_view>

namespace orvane::desktop::gtk {

// Defines window.__ORVANE__ (label, invoke, listen) and the drag region. `token` stays in the
// script's closure and goes with every message.
std::string bridge_script(std::string_view label, std::string_view token);

// Calls the window's handlers of `event` with `payload_json` parsed in the page.
std::string event_script(std::string_view token, std::string_view event, std::string_view payload_json);

// The name of the script message handler with reply.
inline constexpr const char* kHandlerName = "orvane";

}  // namespace orvane::desktop::gtk
