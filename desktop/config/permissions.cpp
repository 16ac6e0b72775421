/*
 * Decides which windows may call which built-in operations, from one table fixed at compile time.
 * An operation is looked up by its full name, and the window's label is then matched against the
 * patterns of the groups that its entry admits. Whatever is not listed is refused for every
 * window, so a new operation needs a table entry before any page can use it.
 */
#include "desktop/config/permissions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace orvane::desktop::config {

namespace {

constexpr Groups kBoth = Groups::main_and_small;
constexpr Groups kMain = Groups::main_only;

// Labels are compared as patterns: "main" fits only itself, while "popup-*" fits every label that
// starts with "popup-".
constexpr std::array<std::string_view, 2> kMainGroup = {"main", "popup-*"};
// These windows get only the entries marked `kBoth`.
constexpr std::array<std::string_view, 2> kSmallGroup = {"clip", "floating"};

// Sorted by name, so a lookup is a binary search.
constexpr auto kTable = [] {
  // The size has to follow the number of entries: one too many does not compile, while one too few
  // leaves a value-initialised slot that is sorted in and shows up in `permissions()`.
  std::array<Permission, 120> table = {{
      // application information
      {"plugin:app|version", kBoth},
      {"plugin:app|name", kBoth},
      {"plugin:app|identifier", kBoth},
      {"plugin:app|bundle_type", kBoth},
      {"plugin:app|supports_multiple_windows", kBoth},
      {"plugin:app|register_listener", kBoth},
      {"plugin:app|remove_listener", kBoth},
      {"plugin:app|shell_version", kBoth},
      // events
      {"plugin:event|listen", kBoth},
      {"plugin:event|unlisten", kBoth},
      {"plugin:event|emit", kBoth},
      {"plugin:event|emit_to", kBoth},
      // window control
      {"plugin:window|close", kBoth},
      {"plugin:window|start_dragging", kBoth},
      {"plugin:window|internal_toggle_maximize", kBoth},
      // window queries
      {"plugin:window|get_all_windows", kBoth},
      {"plugin:window|title", kBoth},
      {"plugin:window|theme", kBoth},
      {"plugin:window|scale_factor", kBoth},
      {"plugin:window|inner_position", kBoth},
      {"plugin:window|outer_position", kBoth},
      {"plugin:window|inner_size", kBoth},
      {"plugin:window|outer_size", kBoth},
      {"plugin:window|is_fullscreen", kBoth},
      {"plugin:window|is_minimized", kBoth},
      {"plugin:window|is_maximized", kBoth},
      {"plugin:window|is_focused", kBoth},
      {"plugin:window|is_decorated", kBoth},
      {"plugin:window|is_resizable", kBoth},
      {"plugin:window|is_maximizable", kBoth},
      {"plugin:window|is_minimizable", kBoth},
      {"plugin:window|is_closable", kBoth},
      {"plugin:window|is_visible", kBoth},
      {"plugin:window|is_enabled", kBoth},
      {"plugin:window|is_always_on_top", kBoth},
      {"plugin:window|current_monitor", kBoth},
      {"plugin:window|primary_monitor", kBoth},
      {"plugin:window|monitor_from_point", kBoth},
      {"plugin:window|available_monitors", kBoth},
      {"plugin:window|cursor_position", kBoth},
      {"plugin:window|activity_name", kBoth},
      {"plugin:window|scene_identifier", kBoth},
      // webview queries
      {"plugin:webview|get_all_webviews", kBoth},
      {"plugin:webview|webview_position", kBoth},
      {"plugin:webview|webview_size", kBoth},
      {"plugin:webview|internal_toggle_devtools", kBoth},
      // paths
      {"plugin:path|resolve_directory", kBoth},
      {"plugin:path|resolve", kBoth},
      {"plugin:path|normalize", kBoth},
      {"plugin:path|join", kBoth},
      {"plugin:path|dirname", kBoth},
      {"plugin:path|extname", kBoth},
      {"plugin:path|basename", kBoth},
      {"plugin:path|is_absolute", kBoth},
      // images
      {"plugin:image|new", kBoth},
      {"plugin:image|from_bytes", kBoth},
      {"plugin:image|from_path", kBoth},
      {"plugin:image|rgba", kBoth},
      {"plugin:image|size", kBoth},
      // menus
      {"plugin:menu|new", kBoth},
      {"plugin:menu|append", kBoth},
      {"plugin:menu|prepend", kBoth},
      {"plugin:menu|insert", kBoth},
      {"plugin:menu|remove", kBoth},
      {"plugin:menu|remove_at", kBoth},
      {"plugin:menu|items", kBoth},
      {"plugin:menu|get", kBoth},
      {"plugin:menu|popup", kBoth},
      {"plugin:menu|create_default", kBoth},
      {"plugin:menu|set_as_app_menu", kBoth},
      {"plugin:menu|set_as_window_menu", kBoth},
      {"plugin:menu|set_as_windows_menu_for_nsapp", kBoth},
      {"plugin:menu|set_as_help_menu_for_nsapp", kBoth},
      {"plugin:menu|text", kBoth},
      {"plugin:menu|set_text", kBoth},
      {"plugin:menu|is_enabled", kBoth},
      {"plugin:menu|set_enabled", kBoth},
      {"plugin:menu|set_accelerator", kBoth},
      {"plugin:menu|is_checked", kBoth},
      {"plugin:menu|set_checked", kBoth},
      {"plugin:menu|set_icon", kBoth},
      // tray
      {"plugin:tray|new", kBoth},
      {"plugin:tray|get_by_id", kBoth},
      {"plugin:tray|remove_by_id", kBoth},
      {"plugin:tray|set_icon", kBoth},
      {"plugin:tray|set_menu", kBoth},
      {"plugin:tray|set_tooltip", kBoth},
      {"plugin:tray|set_title", kBoth},
      {"plugin:tray|set_visible", kBoth},
      {"plugin:tray|set_temp_dir_path", kBoth},
      {"plugin:tray|set_icon_as_template", kBoth},
      {"plugin:tray|set_icon_with_as_template", kBoth},
      {"plugin:tray|set_show_menu_on_left_click", kBoth},
      // resources
      {"plugin:resources|close", kBoth},
      // the main group only: window control, file dialogs, dragging out, notifications
      {"plugin:window|show", kMain},
      {"plugin:window|hide", kMain},
      {"plugin:window|set_focus", kMain},
      {"plugin:window|unminimize", kMain},
      {"plugin:window|set_title", kMain},
      {"plugin:window|set_progress_bar", kMain},
      {"plugin:dialog|open", kMain},
      {"plugin:dialog|save", kMain},
      {"plugin:drag|start_drag", kMain},
      {"plugin:notification|notify", kMain},
      {"plugin:notification|show", kMain},
      {"plugin:notification|batch", kMain},
      {"plugin:notification|cancel", kMain},
      {"plugin:notification|is_permission_granted", kMain},
      {"plugin:notification|request_permission", kMain},
      {"plugin:notification|permission_state", kMain},
      {"plugin:notification|check_permissions", kMain},
      {"plugin:notification|register_action_types", kMain},
      {"plugin:notification|register_listener", kMain},
      {"plugin:notification|remove_listener", kMain},
      {"plugin:notification|get_pending", kMain},
      {"plugin:notification|get_active", kMain},
      {"plugin:notification|remove_active", kMain},
      {"plugin:notification|create_channel", kMain},
      {"plugin:notification|delete_channel", kMain},
      {"plugin:notification|list_channels", kMain},
  }};
  // Sorting here lets the entries above stay grouped by subject. It runs at compile time, since
  // `kTable` is constexpr. Names must be unique: the sort is not stable, so with a duplicate it
  // would be open which entry's groups `find` returns.
  std::ranges::sort(table, {}, &Permission::operation);
  return table;
}();

// `lower_bound` gives the first entry not less than the name, which may be a different operation
// or the end, hence both checks. The pointer leads into the static table and stays valid for the
// whole run.
const Permission* find(std::string_view operation) {
  auto it = std::ranges::lower_bound(kTable, operation, {}, &Permission::operation);
  return it != kTable.end() && it->operation == operation ? &*it : nullptr;
}

template <std::size_t N>
bool any_matches(const std::array<std::string_view, N>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](std::string_view p) { return label_matches(p, label); });
}

}  // namespace

// The entries come in name order, not in the order they are written above.
std::span<const Permission> permissions() { return kTable; }

// Tests only the shape "plugin:...|...", not whether the operation exists: "plugin:app|nothing"
// passes here and is turned down by `operation_allowed`.
bool is_operation_name(std::string_view command) {
  return command.starts_with("plugin:") && command.find('|') != std::string_view::npos;
}

// The whole label must fit, byte by byte and case-sensitive; "*" takes any run of characters, an
// empty one included. One backtrack point is enough, because whatever an earlier "*" could take
// in, the last one can take in as well.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point: the last "*" seen.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      // The star starts out taking nothing; `resume` marks where the text after it is first tried.
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the rest of the pattern is tried
      // again. With "a*bc" and "abbc", the first try fails at the second "b" against "c"; the star
      // then takes one "b" and "bc" fits the rest.
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end match nothing, so "popup-" fits "popup-*"; any other leftover means that
  // the label was too short.
  return p == pattern.size();
}

// An unknown operation is refused before the label is looked at. A main-group label may then call
// every listed operation, and a small-group one only those open to both: "clip" may call
// "plugin:window|close" but not "plugin:window|show". A label in neither group gets nothing.
bool operation_allowed(std::string_view label, std::string_view operation) {
  const Permission* entry = find(operation);
  if (!entry) return false;
  if (any_matches(kMainGroup, label)) return true;
  return entry->groups == Groups::main_and_small && any_matches(kSmallGroup, label);
}

std::string refusal_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

}  // namespace orvane::desktop::config
