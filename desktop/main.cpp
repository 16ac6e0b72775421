// orvane-desktop: the program's windows and tray over the embedded web interface, and its link to
// the engine.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "desktop/config/config.hpp"
#include "desktop/core/assets.hpp"
#include "desktop/core/desktop.hpp"
#include "desktop/core/package.hpp"
#include "desktop/gtk/context.hpp"
#include "desktop/gtk/integration.hpp"
#include "desktop/gtk/opener.hpp"
#include "desktop/gtk/settings.hpp"
#include "desktop/gtk/shell.hpp"
#include "desktop/gtk/tray.hpp"
#include "desktop/gtk/web_context.hpp"
#include "desktop/integration/deep_links.hpp"
#include "desktop/integration/links.hpp"
#include "desktop/integration/settings.hpp"
#include "desktop/integration/single_instance.hpp"
#include "desktop/integration/system.hpp"
#include "desktop/updater/updater.hpp"
#if ORVANE_TEST_SEAMS
#include "desktop/updater/recording_launcher.hpp"
#endif

using namespace orvane::desktop;

namespace {

namespace fs = std::filesystem;

// The nine facilities of the shell, made in this order. The single instance is claimed before
// GTK starts (main); the clipboard watch polls from the main loop (gtk::ClipboardPoller).
struct ShellFacilities {
  Facilities core;                 // 2 deep links; the bridge's and the scheme's registration
  bool dialogs = false;            // 4 GtkFileChooserNative, run by the built-in operations
  bool notifications = false;      // 5 libnotify
  gtk::GioOpener opener;           // 6 default handlers, also for link clicks
  bool drag = false;               // 7 GTK drag source, run by the built-in operations
  // 8 updater: its two commands (in core); 9 autostart: set by the settings (DesktopSettings)
};

// The single-instance claim; given up by the updater just before the new desktop starts, which
// would otherwise hand its start to this one.
struct InstanceHolder {
  std::mutex mutex;
  std::optional<InstanceServer> server;
  void release() {
    std::lock_guard lock(mutex);
    server.reset();
  }
};

updater::Config update_config(const std::optional<fs::path>& exe, int argc, char** argv) {
  updater::Config c{
      .dev_build = is_dev_build(exe),
      .feed_template = config::update_feed("{channel}"),
      .public_key = std::string(config::update_pubkey()),
      .current_version = std::string(config::version()),
      .platform = {.kind = package_kind()},
      .http = {.user_agent = fmt::format("orvane-desktop/{}", config::version())},
      .temp_root = updater::temp_folder(),
      .args = std::vector<std::string>(argv + 1, argv + argc),
  };
#if ORVANE_TEST_SEAMS
  // The tests' feed server, its authority and the key of their signed fixtures.
  if (const char* host = std::getenv("ORVANE_TEST_UPDATE_HOST"); host && *host) {
    c.feed_template = fmt::format("https://{}/products/orvane/updates/{{channel}}/latest.json", host);
  }
  if (const char* ca = std::getenv("ORVANE_TEST_UPDATE_CA"); ca && *ca) c.http.ca_file = ca;
  if (const char* key = std::getenv("ORVANE_TEST_UPDATE_PUBKEY"); key && *key) c.public_key = key;
#endif
  return c;
}

std::shared_ptr<updater::Launcher> update_launcher(const std::optional<fs::path>& exe, InstanceHolder& instance) {
#if ORVANE_TEST_SEAMS
  if (const char* record = std::getenv("ORVANE_TEST_UPDATE_RECORD"); record && *record) {
    return std::make_shared<updater::RecordingLauncher>(record);
  }
#endif
  return std::make_shared<updater::LinuxLauncher>(exe ? exe->parent_path() : fs::path(), [&instance] { instance.release(); });
}

void build_updater(Facilities& core, const std::optional<fs::path>& exe, int argc, char** argv, InstanceHolder& instance) {
  auto config = std::make_shared<const updater::Config>(update_config(exe, argc, argv));
  auto launcher = update_launcher(exe, instance);
  core.check_update = [config](const std::string& channel) -> std::expected<std::string, std::string> {
    auto info = updater::check_update(*config, channel);
    if (!info) return std::unexpected(std::move(info.error()));
    return updater::update_info_json(*info);
  };
  core.install_update = [config, launcher](const std::string& channel, const std::atomic<bool>& cancel) -> std::optional<std::string> {
    auto installed = updater::install_update(*config, channel, *launcher, &cancel);
    if (!installed) return std::move(installed.error());
    return std::nullopt;
  };
}

void build_facilities(ShellFacilities& facilities, std::optional<fs::path> exe) {
  facilities.core.parse_deep_link = [](std::string_view arg) { return parse_deep_link_text(arg); };
  facilities.core.register_bridge_once = [exe] {
    if (exe && !is_dev_build(exe)) register_scheme(*exe);
    // This copy started: the folder an update replaced can go.
    if (exe && package_kind() == "tar") {
      std::error_code ignored;
      const fs::path previous = updater::previous_folder(exe->parent_path());
      if (fs::is_directory(fs::symlink_status(previous, ignored))) fs::remove_all(previous, ignored);
    }
    register_bridge_once(exe, config::version());
  };
  facilities.dialogs = true;
  facilities.notifications = notify_init(std::string(config::kProductName).c_str());
  facilities.drag = true;
}

std::optional<std::string> read_floating_file() {
  auto path = floating_position_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

gboolean on_signal(gpointer data) {
  static_cast<gtk::GtkShell*>(data)->quit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks of a megabyte and more (an engine reply, its text for the page) are mapped for
  // themselves and unmapped when freed. Left to glibc, the first such free raises the threshold to
  // that size and the trim threshold to twice it, and the next long lists then stay in the heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::vector<std::string_view> args(argv, argv + argc);
  auto flags = parse_flags(args, ORVANE_AUTOMATION != 0);
  if (!flags) {
    std::fprintf(stderr, "%s\n", flags.error().c_str());
    return 2;
  }
  if (flags->version) {
    std::fputs(version_text(config::version(), package_kind()).c_str(), stdout);
    return 0;
  }

  // One program per user: a second start hands its arguments to the running one and ends.
  InstanceHolder instance_holder;
  std::optional<Claimed> instance;
  if (auto socket = instance_socket()) {
    SecondStart start{{argv, argv + argc}, {}};
    std::error_code ec;
    start.cwd = fs::current_path(ec).native();
    auto claimed = claim_instance(*socket, start);
    if (!claimed) {
      std::fprintf(stderr, "failed to start ORVANE: %s\n", claimed.error().c_str());
      return 1;
    }
    if (!*claimed) return 0;
    instance = std::move(*claimed);
  } else {
    std::fprintf(stderr, "ORVANE runs without its single-instance check: %s\n", socket.error().c_str());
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

  const std::optional<fs::path> exe = current_executable();
  ShellFacilities facilities;
  build_facilities(facilities, exe);
  build_updater(facilities.core, exe, argc, argv, instance_holder);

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
    gtk::GtkFloating floating(shell);
    WatchChannel watch;
    DesktopSettings own_settings(SettingsDeps{
        .shell = shell,
        .floating = floating,
        .watch = watch,
        .dev_build = is_dev_build(exe),
        .set_autostart = [exe](bool on) { if (exe) set_autostart(*exe, on); },
        .read_floating_file = read_floating_file,
    });
    gtk::SettingsStandIn settings(shell, own_settings);
    Desktop desktop({shell, tray, facilities.opener, settings}, *flags, facilities.core);
    shell.attach(desktop);
    tray.attach(desktop);
    own_settings.attach(desktop);
    gtk::ClipboardPoller clipboard(shell, desktop, watch);
    if (instance) {
      std::lock_guard lock(instance_holder.mutex);
      instance_holder.server.emplace(std::move(instance->lock), instance->listener, [&shell, &desktop](SecondStart start) {
        shell.post([&desktop, start = std::move(start)] { on_second_instance(desktop, start.argv, start.cwd); });
      });
    }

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
    instance_holder.release();  // its starts went to this desktop
    shell_ref = nullptr;
  }
  g_object_unref(web);
  if (notify_is_initted()) notify_uninit();
  return code;
}
