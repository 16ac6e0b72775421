/*
 * Puts the program's icon in the desktop's tray by one of two routes: an indicator when a
 * StatusNotifier watcher owns its bus name, a GtkStatusIcon otherwise. Both routes build a menu
 * whose picks go to on_menu_item(), while on_tray_click() is reached only from the status icon.
 * attach() has to come before create(), because the status icon's click handler is given the value
 * desktop_ has at that moment.
 */
#include "desktop/gtk/tray.hpp"

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <string>

#include "desktop/config/config.hpp"
#include "desktop/gtk/menu.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is the XEmbed tray's only client.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orvane::desktop::gtk {
namespace {

// Asked once at start-up, before the event loop runs; only an existing session bus is asked.
bool status_notifier_watcher_runs() {
  // Without this variable GLib may look for a bus elsewhere or launch one, so the check ends here
  // and the status icon is used.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner",
                                                 g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                 G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr);
  // g_variant_get writes an int-sized gboolean, so a C++ bool would be too small. FALSE stands
  // when the call fails or gives no answer within its 500 ms.
  gboolean owned = FALSE;
  if (answer) {
    g_variant_get(answer, "(b)", &owned);
    g_variant_unref(answer);
  }
  g_object_unref(bus);
  return owned;
}

void on_activate(GtkStatusIcon*, gpointer data) { static_cast<Desktop*>(data)->on_tray_click(); }

void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  gtk_menu_popup(GTK_MENU(data), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

}  // namespace

Tray::~Tray() {
  // The icon's popup handler holds menu_ as a bare pointer, so the icon is let go before the menu
  // is destroyed.
  if (icon_) g_object_unref(icon_);
  if (indicator_) g_object_unref(indicator_);
  if (menu_) gtk_widget_destroy(menu_);
}

Outcome Tray::create(std::span<const MenuItem> menu) {
  return status_notifier_watcher_runs() ? create_indicator(menu) : create_status_icon(menu);
}

Outcome Tray::create_status_icon(std::span<const MenuItem> menu) {
  // The callback reads desktop_ through this at each pick, so the Tray must outlive the menu and
  // stay at its address.
  menu_ = build_menu(menu, [this](std::string_view id) { desktop_->on_menu_item(id); }, true);
  g_object_ref_sink(menu_);
  icon_ = context_.icon ? gtk_status_icon_new_from_pixbuf(context_.icon)
                        : gtk_status_icon_new_from_icon_name(std::string(config::kProgramName).c_str());
  if (!icon_) return std::unexpected("the tray icon could not be made");
  gtk_status_icon_set_name(icon_, std::string(config::kProgramName).c_str());
  gtk_status_icon_set_title(icon_, "ORVANE");
  gtk_status_icon_set_tooltip_text(icon_, "ORVANE");
  // "activate" is a completed left click; the menu comes only from the right button.
  g_signal_connect(icon_, "activate", G_CALLBACK(on_activate), desktop_);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), menu_);
  gtk_status_icon_set_visible(icon_, TRUE);
  return {};
}

Outcome Tray::create_indicator(std::span<const MenuItem> menu) {
  // The indicator takes an icon by name: the embedded one is written where it can find it.
  const std::string folder =
      std::string(g_get_user_cache_dir()) + "/" + std::string(config::identifier()) + "/tray";
  std::string name = "orvane-desktop";
  // g_mkdir_with_parents also returns 0 for a folder that already exists, so later starts write
  // the icon again.
  if (context_.icon && g_mkdir_with_parents(folder.c_str(), 0700) == 0) {
    const std::string file = folder + "/" + name + ".png";
    if (!gdk_pixbuf_save(context_.icon, file.c_str(), "png", nullptr, nullptr)) name = "orvane-desktop";
  }
  // The name carries no folder and no ".png": it is looked up as an icon name, with the folder as
  // an extra search path.
  AppIndicator* indicator = app_indicator_new_with_path(std::string(config::kProgramName).c_str(), name.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
  if (!indicator) return std::unexpected("the tray indicator could not be made");
  indicator_ = G_OBJECT(indicator);
  app_indicator_set_title(indicator, "ORVANE");
  menu_ = build_menu(menu, [this](std::string_view id) { desktop_->on_menu_item(id); }, true);
  g_object_ref_sink(menu_);
  app_indicator_set_menu(indicator, GTK_MENU(menu_));
  // A new indicator is passive and stays hidden, so it is activated only once its title and menu
  // are set.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace orvane::desktop::gtk
