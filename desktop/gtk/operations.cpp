/*
 * Runs the operations a page asks for by name and answers with JSON text, an object with either
 * "ok" or "err". Operations::run parses the arguments and compares the name with the ones it
 * knows; most act and answer at once, while a file dialog keeps the reply until the user responds.
 * Arguments are read through member, text_of and flag, which treat a missing or mistyped value as
 * absent. Moves and drags start from the window's last button press, which the shell records. The
 * session bus arrives some time after construction and serves only the progress signal.
 */
#include "desktop/gtk/operations.hpp"

#include <memory>
#include <vector>

#include <gdk/gdkx.h>
#include <libnotify/notify.h>

#include "desktop/config/config.hpp"

namespace orvane::desktop::gtk {
namespace {

using Window = GtkShell::Window;
using Answer = std::function<void(std::string)>;

std::string ok(const json::Value& value) { return "{\"ok\":" + json::dump(value) + "}"; }
std::string ok_null() { return "{\"ok\":null}"; }
std::string err(std::string_view text) { return "{\"err\":" + json::dump(json::Value(std::string(text))) + "}"; }

// Gives a pointer into args, or null when args is no object, the name is missing or its value is
// JSON null. The pointer is good only as long as args is.
const json::Value* member(const json::Value& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

std::string text_of(const json::Value& args, const char* name) {
  const json::Value* value = member(args, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool flag(const json::Value& args, const char* name) {
  const json::Value* value = member(args, name);
  return value && value->is_boolean() && value->get<bool>();
}

// File dialogs --------------------------------------------------------------------------------

struct DialogJob {
  // An owned reference: a native chooser is no widget that a parent window would destroy, so
  // on_dialog_response releases it.
  GtkFileChooserNative* dialog;
  bool multiple;
  Answer reply;
};

// Turns each entry of filters into a GTK filter: the name Images with the extension png gives
// "Images" with *.png and *.PNG. Entries and extensions of another type are skipped.
void add_filters(GtkFileChooser* chooser, const json::Value& args) {
  const json::Value* filters = member(args, "filters");
  if (!filters || !filters->is_array()) return;
  for (const auto& entry : *filters) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_of(entry, "name").c_str());
    if (const json::Value* extensions = member(entry, "extensions"); extensions && extensions->is_array()) {
      for (const auto& extension : *extensions) {
        if (!extension.is_string()) continue;
        const std::string ext = extension.get<std::string>();
        // Matches names without a dot as well, which *.* would leave out.
        if (ext == "*") {
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        // Patterns match case-sensitively; names come in either case.
        gchar* lower = g_ascii_strdown(ext.c_str(), -1);
        gchar* upper = g_ascii_strup(ext.c_str(), -1);
        for (const gchar* form : {lower, upper}) {
          std::string pattern = std::string("*.") + form;
          gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        g_free(lower);
        g_free(upper);
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
}

// Answers, then frees the dialog and the job. A cancelled dialog gives null; a choice gives a
// string, or an array when multiple was asked for, even for one file.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  json::Value result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (job->multiple) {
      result = json::Value::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* at = names; at; at = at->next) result.push_back(static_cast<const char*>(at->data));
      g_slist_free_full(names, g_free);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      result = name;
      g_free(name);
    }
  }
  job->reply(ok(result));
  g_object_unref(job->dialog);
}

// Returns with the dialog just shown; the reply travels in a DialogJob and is called from
// on_dialog_response. For saving, directory and multiple are ignored.
void file_dialog(Window& window, const json::Value& args, bool save, Answer reply) {
  const bool directory = !save && flag(args, "directory");
  const bool multiple = !save && flag(args, "multiple");
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_of(args, "title");
  if (title.empty()) title = "ORVANE";
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), window.window, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, args);
  const std::string path = text_of(args, "defaultPath");
  if (!path.empty()) {
    // An existing folder is opened as it is. Otherwise, for saving, /tmp/out/a.pdf opens /tmp/out
    // with a.pdf filled in, while a bare a.pdf has the folder "." and leaves the chooser where it
    // is. For opening, the file itself is selected.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      gchar* folder = g_path_get_dirname(path.c_str());
      gchar* name = g_path_get_basename(path.c_str());
      if (std::string_view(folder) != ".") gtk_file_chooser_set_current_folder(chooser, folder);
      gtk_file_chooser_set_current_name(chooser, name);
      g_free(folder);
      g_free(name);
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  auto job = std::make_unique<DialogJob>(DialogJob{dialog, multiple, std::move(reply)});
  // The job now belongs to the handler, which deletes it on the response.
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), job.release());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Dragging files out ---------------------------------------------------------------------------

struct DragFiles {
  // Hangs on the GTK window, as the drop target asks for the data after start_drag has returned;
  // the next drag replaces it.
  std::vector<std::string> uris;
};

void on_drag_data_get(GtkWidget* widget, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer) {
  auto* files = static_cast<DragFiles*>(g_object_get_data(G_OBJECT(widget), "orvane-drag"));
  if (!files) return;
  std::vector<gchar*> list;
  for (auto& uri : files->uris) list.push_back(uri.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(selection, list.data());
}

// Takes base64 data URLs only: in data:image/png;base64,AAAA the comma is at 21 and decoding
// starts at 22. An empty string, another form or bytes that are no image give null. The caller
// owns the result.
GdkPixbuf* pixbuf_from_data_url(std::string_view url) {
  const auto comma = url.find(',');
  if (!url.starts_with("data:") || comma == std::string_view::npos ||
      url.substr(0, comma).find(";base64") == std::string_view::npos) {
    return nullptr;
  }
  gsize size = 0;
  std::string encoded(url.substr(comma + 1));
  guchar* bytes = g_base64_decode(encoded.c_str(), &size);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, bytes, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns its pixbuf; a reference of our own keeps it past the unref below.
    if (GdkPixbuf* got = gdk_pixbuf_loader_get_pixbuf(loader)) pixbuf = GDK_PIXBUF(g_object_ref(got));
  }
  gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  g_free(bytes);
  return pixbuf;
}

// An ok reply tells that the drag began, not that anything was dropped; on_drag_data_get hands out
// the files later.
void start_drag(GtkShell& shell, Window& window, const json::Value& args, Answer reply) {
  auto files = std::make_unique<DragFiles>();
  if (const json::Value* items = member(args, "item"); items && items->is_array()) {
    for (const auto& item : *items) {
      if (!item.is_string()) continue;
      gchar* uri = g_filename_to_uri(item.get<std::string>().c_str(), nullptr, nullptr);
      // A relative path has no file URI and is left out; the drag goes on with the others.
      if (uri) files->uris.emplace_back(uri);
      g_free(uri);
    }
  }
  if (files->uris.empty()) return reply(err("nothing to drag"));
  if (!window.last_press) return reply(err("no button press to start the drag from"));
  const std::string mode = member(args, "options") ? text_of(*member(args, "options"), "mode") : std::string();
  const GdkDragAction action = mode == "move" ? GDK_ACTION_MOVE : GDK_ACTION_COPY;
  // In place before the drag begins, so that a request for the data finds the new list.
  g_object_set_data_full(G_OBJECT(window.window), "orvane-drag", files.release(),
                         [](gpointer p) { std::unique_ptr<DragFiles>(static_cast<DragFiles*>(p)); });
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // Button 1, and -1 for both coordinates: GTK takes the start point from the press event.
  GdkDragContext* drag = gtk_drag_begin_with_coordinates(GTK_WIDGET(window.window), targets, action, 1,
                                                         window.last_press, -1, -1);
  gtk_target_list_unref(targets);
  if (!drag) return reply(err("the drag could not start"));
  GdkPixbuf* image = pixbuf_from_data_url(text_of(args, "image"));
  if (!image && shell.context().icon) {
    image = gdk_pixbuf_scale_simple(shell.context().icon, 64, 64, GDK_INTERP_BILINEAR);
  }
  if (image) {
    gtk_drag_set_icon_pixbuf(drag, image, 0, 0);
    g_object_unref(image);
  }
  reply(ok_null());
}

// Notifications ------------------------------------------------------------------------------

void notify(GtkShell& shell, const json::Value& args, Answer reply) {
  if (!notify_is_initted()) return reply(err("notifications are not available"));
  std::string title = text_of(args, "title");
  std::string body = text_of(args, "body");
  NotifyNotification* shown = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), "orvane-desktop");
  if (shell.context().icon) notify_notification_set_image_from_pixbuf(shown, shell.context().icon);
  GError* error = nullptr;
  const bool done = notify_notification_show(shown, &error);
  g_object_unref(shown);
  if (!done) {
    std::string text = error ? error->message : "the notification was not shown";
    if (error) g_error_free(error);
    return reply(err(text));
  }
  reply(ok_null());
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  // A cancelled request finishes without a bus, so the slot, which is Operations::bus_, is not
  // written once its owner is gone. Otherwise bus_ takes over the reference.
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;  // no session bus: progress goes nowhere
  auto** slot = static_cast<GDBusConnection**>(data);
  *slot = bus;
}

}  // namespace

Operations::Operations(GtkShell& shell) : shell_(shell), cancel_(g_cancellable_new()) {
  // Does not wait: until on_bus runs in the main loop, bus_ is null and set_progress returns
  // early.
  g_bus_get(G_BUS_TYPE_SESSION, cancel_, on_bus, &bus_);
}

Operations::~Operations() {
  // Comes first: on_bus still holds the address of bus_ and must find its request cancelled.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (bus_) g_object_unref(bus_);
}

void Operations::prepare(Window& window) {
  g_signal_connect(window.window, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
}

// The launcher entry's progress (the Unity protocol); desktops without a launcher ignore it.
void Operations::set_progress(const json::Value& args) {
  if (!bus_) return;
  // A missing or null progress hides the bar, as does the status "none"; a progress that is no
  // number shows it at 0.
  const bool visible = text_of(args, "status") != "none" && member(args, "progress");
  double progress = 0;
  if (const json::Value* value = member(args, "progress"); value && value->is_number()) {
    // The page sends percent, the signal carries 0 to 1: 42 gives 0.42, while 150 gives 1.5 and is
    // cut to 1 below.
    progress = value->get<double>() / 100.0;
  }
  if (progress < 0) progress = 0;
  if (progress > 1) progress = 1;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(progress));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  const std::string app = "application://" + std::string(config::kProgramName) + ".desktop";
  // With no destination the signal goes to whoever listens. g_variant_new uses up the builder, and
  // the call takes the floating value.
  g_dbus_connection_emit_signal(bus_, nullptr, "/org/orvane/desktop/launcher", "com.canonical.Unity.LauncherEntry",
                                "Update", g_variant_new("(sa{sv})", app.c_str(), &properties), nullptr);
}

void Operations::run(Window& window, std::string_view operation, std::string_view args_json, Answer reply) {
  // Empty arguments count as an empty object. Parsed ones may be any JSON value, since member
  // gives null for what is no object.
  json::Value args = json::Value::object();
  if (!args_json.empty()) {
    auto parsed = json::parse(args_json);
    if (!parsed) return reply(err("invalid arguments: " + parsed.error().message));
    args = std::move(*parsed);
  }
  // A copy, since closing destroys the window and its own label with it.
  const std::string label = window.label;
  if (operation == "plugin:window|show") {
    (void)shell_.show(label);
    return reply(ok_null());
  }
  if (operation == "plugin:window|hide") {
    gtk_widget_hide(GTK_WIDGET(window.window));
    return reply(ok_null());
  }
  if (operation == "plugin:window|set_focus") {
    (void)shell_.focus(label);
    return reply(ok_null());
  }
  if (operation == "plugin:window|unminimize") {
    (void)shell_.unminimize(label);
    return reply(ok_null());
  }
  if (operation == "plugin:window|close") {
    // As if the user closed it: the main window stays and tells its page.
    reply(ok_null());
    // True means the desktop dealt with the request and the window stays. After destroy_window the
    // window reference is dead, so nothing may use it.
    if (!shell_.desktop().on_close_request(label)) shell_.destroy_window(label);
    return;
  }
  if (operation == "plugin:window|start_dragging") {
    if (!window.last_press) return reply(err("no button press to start the move from"));
    // The window manager takes over the move and needs the button, root position and time of the
    // press that began it.
    const GdkEventButton& press = window.last_press->button;
    gtk_window_begin_move_drag(window.window, int(press.button), int(press.x_root), int(press.y_root), press.time);
    return reply(ok_null());
  }
  if (operation == "plugin:window|internal_toggle_maximize") {
    // A window of fixed size is left alone, and the page still gets ok. The shell's window-state
    // handler keeps maximized up to date.
    if (gtk_window_get_resizable(window.window)) {
      if (window.maximized) {
        gtk_window_unmaximize(window.window);
      } else {
        gtk_window_maximize(window.window);
      }
    }
    return reply(ok_null());
  }
  if (operation == "plugin:window|set_progress_bar") {
    set_progress(args);
    return reply(ok_null());
  }
  if (operation == "plugin:dialog|open" || operation == "plugin:dialog|save") {
    return file_dialog(window, args, operation == "plugin:dialog|save", std::move(reply));
  }
  if (operation == "plugin:drag|start_drag") return start_drag(shell_, window, args, std::move(reply));
  if (operation == "plugin:notification|notify") return notify(shell_, args, std::move(reply));
  reply(err("operation " + std::string(operation) + " is not available in ORVANE"));
}

}  // namespace orvane::desktop::gtk
