/*
 * Opens URIs with the default application and shows an item in the file manager. open_uri goes
 * straight to launch; reveal sends ShowItems without waiting, and on_shown launches the item's
 * folder if the call fails or times out.
 */
#include "desktop/gtk/opener.hpp"

#include <string>

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace orvane::desktop::gtk {
namespace {

Outcome launch(const std::string& uri) {
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  GError* error = nullptr;
  const bool done = g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(context), &error);
  g_object_unref(context);
  if (done) return {};
  std::string text = error ? error->message : "no application opens " + uri;
  if (error) g_error_free(error);
  return std::unexpected(text);
}

void on_shown(GObject* bus, GAsyncResult* result, gpointer data) {
  gchar* folder = static_cast<gchar*>(data);
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (answer) {
    g_variant_unref(answer);
  } else {
    (void)launch(folder);  // no file manager answers: its folder at least
  }
  g_free(folder);
  g_object_unref(bus);
}

}  // namespace

Outcome GioOpener::open_uri(std::string_view uri) { return launch(std::string(uri)); }

Outcome GioOpener::reveal(std::string_view path) {
  const std::string item(path);
  gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
  if (!uri) return std::unexpected("not an absolute path: " + item);
  gchar* parent = g_path_get_dirname(item.c_str());
  gchar* folder = g_filename_to_uri(parent, nullptr, nullptr);
  g_free(parent);
  GDBusConnection* bus = g_getenv("DBUS_SESSION_BUS_ADDRESS") ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
  // Without a session bus the folder is opened at once, and the caller gets the outcome of that.
  if (!bus) {
    g_free(uri);
    Outcome opened = launch(folder ? folder : "file:///");
    g_free(folder);
    return opened;
  }
  const gchar* items[] = {uri, nullptr};
  // Success here means only that the request was sent, with 5000 ms to answer. on_shown gets
  // folder and bus and releases both; the message has its own copy of uri, which can go now.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_shown, folder);
  g_free(uri);
  return {};
}

}  // namespace orvane::desktop::gtk
