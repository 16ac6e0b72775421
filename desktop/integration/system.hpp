#pragma once
// The desktop's entries in the user's session: autostart, the deep-link scheme and the bridge's
// registration with the browsers. None of them reports a failure; the next start tries again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::desktop {

// The running executable (/proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> current_executable();

// A development build: no known executable, or one with a path component exactly "target".
bool is_dev_build(const std::optional<std::filesystem::path>& exe);

// This version's marker ".nmh-registered-<version>": beside `exe`, or in
// $XDG_DATA_HOME/<identifier>/ when the user may not write there (a system install such as
// /usr/bin); none when neither is known.
std::optional<std::filesystem::path> bridge_marker(const std::filesystem::path& exe, std::string_view version);

// Runs "<exe's folder>/orvane-nmh --register" unless this version's marker (bridge_marker) exists
// or this is a development build, and writes the marker after exit code 0. Blocks until the
// bridge ends. The bridge's input and output are /dev/null: when a browser's bridge started this
// program they are that browser's message stream.
void register_bridge_once(const std::optional<std::filesystem::path>& exe, std::string_view version);

// One argument of a desktop entry's Exec key, quoted where the entry format needs it.
std::string desktop_exec_argument(std::string_view arg);

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (~/.config without it).
std::optional<std::filesystem::path> autostart_path();
// Enabled: the entry exists and does not say Hidden=true.
bool autostart_enabled(const std::filesystem::path& entry);
// Writes the entry starting `exe --autostart`, or removes it; nothing when it already is so.
void set_autostart(const std::filesystem::path& exe, bool on);

// The entry that opens orvane: links with `exe`, in $XDG_DATA_HOME/applications; when it changed,
// `xdg-mime default` makes it the scheme's handler.
void register_scheme(const std::filesystem::path& exe);
// The entry's text.
std::string scheme_entry(const std::filesystem::path& exe);

}  // namespace orvane::desktop
