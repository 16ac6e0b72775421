#pragma once
// Deep links and second starts reaching the running program. A deep link only ever reaches the
// page as "orvane-add" (or through take_pending), where the user confirms it: any web page can
// open one.

#include <span>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace orvane::desktop {

class Desktop;

// New deep links, a JSON array of URL texts: the first accepted one goes to add_link; nothing
// happens when none is, or when the payload is no such array.
void on_deep_link_urls(Desktop& desktop, const json::Value& urls);

// A second start's arguments (the program first): its deep links as new links, then the main
// window unless one argument is exactly "--background".
void on_second_instance(Desktop& desktop, std::span<const std::string> argv, std::string_view cwd);

}  // namespace orvane::desktop
