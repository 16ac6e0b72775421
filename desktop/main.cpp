// orvane-desktop: the program's windows and tray over the embedded web interface, and its link to
// the engine.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "desktop/config/config.hpp"
#include "desktop/core/assets.hpp"
#include "desktop/core/desktop.hpp"
#include "desktop/gtk/context.hpp"
#include "desktop/gtk/opener.hpp"
#include "desktop/gtk/settings.hpp"
#include "desktop/gtk/shell.hpp"
#include "desktop/gtk/tray.hpp"
#include "desktop/gtk/web_context.hpp"

using namespace orvane::desktop;

namespace {



// The nine facilities of the shell, made in this order. Those that the program's other parts
// fill in (single instance, deep links, the clipboard watch, the updater, autostart) are empty
// ports here.
struct ShellFacilities {
  Facilities core;                 // 1 single instance, 2 deep links, 3 clipboard: not yet
  bool dialogs = false;            // 4 GtkFileChooserNative, run by the built-in operations
  bool notifications = false;      // 5 libnotify
  gtk::GioOpener opener;           // 6 default handlers, also for link clicks
  bool drag = false;               // 7 GTK drag source, run by the built-in operations
  // 8 updater and 9 autostart: not yet
};

void build_facilities(ShellFacilities& facilities) {
  facilities.core.parse_deep_link = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  facilities.dialogs = true;
  facilities.notifications = notify_init(std::string(config::kProductName).c_str());
  facilities.drag = true;
}

gboolean on_signal(gpointer data) {
  static_cast<gtk::GtkShell*>(data)->quit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  auto flags = parse_flags(args, ORVANE_AUTOMATION != 0);
  if (!flags) {
    std::fprintf(stderr, "%s\n", flags.error().c_str());
    return 2;
  }

  // Positions, shapes and keep-above need X11; under Wayland GTK runs through Xwayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "failed to start ORVANE: cannot open the X display\n");
    return 1;
  }
  gtk::DesktopContext context = gtk::generate_context_on_large_stack(embedded_assets());
  if (context.icon) {
    gtk_window_set_default_icon(context.icon);
  } else {
    std::fprintf(stderr, "%s%s\n", std::string(config::kIconWarning).c_str(), context.icon_error.c_str());
  }

  ShellFacilities facilities;
  build_facilities(facilities);

  gtk::GtkShell* shell_ref = nullptr;
  WebKitWebContext* web = gtk::make_web_context(gtk::ContextOptions{
      .assets = context.assets,
      .automation = flags->automation,
      .automation_view = [&shell_ref]() { return shell_ref ? shell_ref->main_view() : nullptr; },
  });
  int code = 0;
  {
    gtk::GtkShell shell({.context = &context, .web_context = web, .opener = &facilities.opener,
                         .automation = flags->automation});
    shell_ref = &shell;
    gtk::Tray tray(context);
    gtk::SettingsStandIn settings(shell);
    Desktop desktop({shell, tray, facilities.opener, settings}, *flags, facilities.core);
    shell.attach(desktop);
    tray.attach(desktop);

    g_unix_signal_add(SIGTERM, on_signal, &shell);
    g_unix_signal_add(SIGINT, on_signal, &shell);

    Outcome started = shell.create_window(config::main_window());
    if (started) started = desktop.setup();
    if (!started) {
      std::fprintf(stderr, "failed to start ORVANE: %s\n", started.error().c_str());
      code = 1;
    } else {
      if (!shell.quitting()) gtk_main();
      code = shell.exit_code();
    }
    shell_ref = nullptr;
  }
  g_object_unref(web);
  if (notify_is_initted()) notify_uninit();
  return code;
}
