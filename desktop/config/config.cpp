/*
 * Hands out the values the build defines as macros, and builds the update feed's address and the
 * main window's description from fixed parts.
 */
#include "desktop/config/config.hpp"

#include <fmt/format.h>

#include "orvane_version.hpp"

namespace orvane::desktop::config {

std::string_view identifier() { return ORVANE_DESKTOP_IDENTIFIER; }
std::string_view version() { return ORVANE_VERSION; }
std::string_view update_host() { return ORVANE_UPDATE_HOST; }
std::string_view update_pubkey() { return ORVANE_UPDATE_PUBKEY; }

// The channel goes into the path as it stands, so it has to be a plain URL path segment.
std::string update_feed(std::string_view channel) {
  return fmt::format("https://{}/products/orvane/updates/{}/latest.json", update_host(), channel);
}

WindowSpec main_window() {
  return WindowSpec{
      .label = "main",
      .size = {1180, 720},
      .min_size = Size{900, 560},
      .visible = false,
      .decorated = true,
      .resizable = true,
      .centred = false,
  };
}

}  // namespace orvane::desktop::config
