#pragma once
// The tray menu as a GTK menu: the tray icon's and the floating window's.

#include <functional>
#include <span>
#include <string_view>

#include <gtk/gtk.h>

#include "desktop/core/shell_port.hpp"

namespace orvane::desktop::gtk {

// A floating menu of `items` (an empty id is a separator); choosing one calls `chosen` with its id.
// The menu destroys itself when it closes unless `keep` is set.
GtkWidget* build_menu(std::span<const MenuItem> items, std::function<void(std::string_view)> chosen, bool keep = false);

}  // namespace orvane::desktop::gtk
