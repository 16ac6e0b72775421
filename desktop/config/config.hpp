#pragma once
// The desktop program's fixed configuration. The identifier, the update server and its key come
// from the build (see desktop/CMakeLists.txt); everything else is constant.

#include <string_view>

#include "desktop/core/shell_port.hpp"

namespace orvane::desktop::config {

inline constexpr std::string_view kProductName = "ORVANE";
inline constexpr std::string_view kProgramName = "orvane-desktop";
inline constexpr std::string_view kDescription =
    "The desktop program of ORVANE; it talks to orvaned over the local socket.";
// Names our folders under $XDG_DATA_HOME and $XDG_CONFIG_HOME.
std::string_view identifier();
std::string_view version();
// The stable feed of the updater and the minisign public key (Base64 of the key file).
std::string_view update_host();
std::string_view update_pubkey();
// "https://<host>/products/orvane/updates/<channel>/latest.json".
std::string update_feed(std::string_view channel);

inline constexpr std::string_view kDeepLinkScheme = "orvane";
// Where every window's page comes from.
inline constexpr std::string_view kAppScheme = "orvane-ui";
inline constexpr std::string_view kAppOrigin = "orvane-ui://localhost";
inline constexpr std::string_view kEntryUri = "orvane-ui://localhost/index.html";

// The window that exists from the start: hidden until set-up shows it.
WindowSpec main_window();

// The page policy before the script directive is added; the bridge is no fetch origin, so
// connect-src names only the page's own.
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
    "font-src 'self' data:; connect-src 'self'";

// The warning when /icon.png cannot be made the default window icon; the reason follows.
inline constexpr std::string_view kIconWarning =
    "failed to load the default window icon from the application icon resource: ";

}  // namespace orvane::desktop::config
