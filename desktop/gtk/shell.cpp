/*
 * Keeps the program's windows, each a GTK window with one web view and a bridge to its page, and
 * carries out what the desktop asks of them. create_window builds a window, connects its handlers
 * with the Window as their data and enters it in windows_ under its label. A page's message passes
 * the checks in on_message to the desktop and the answer returns through make_reply, while emit
 * carries events the other way. Destroying the GTK window runs on_destroy, which takes the entry
 * out and frees the Window. Positions and monitor areas are physical pixels outside and logical
 * units in GTK, converted here by integer scale factors. Work from other threads comes in through
 * post.
 */
#include "desktop/gtk/shell.hpp"

#include <sys/random.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include <gdk/gdkx.h>
#include <libnotify/notify.h>

#include "desktop/config/config.hpp"
#include "desktop/config/permissions.hpp"
#include "desktop/gtk/bridge_script.hpp"
#include "desktop/gtk/menu.hpp"
#include "desktop/gtk/operations.hpp"
#include "desktop/gtk/web_context.hpp"

namespace orvane::desktop::gtk {
namespace {

using Window = GtkShell::Window;

// 16 random bytes as 32 hex digits; the byte 0xa7 gives "a7". on_message splits at newlines, so a
// token must not contain one.
std::string random_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // May give fewer bytes than asked, or -1 when a signal interrupts; the loop then asks for the
    // rest.
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// The whole screen's factor, for positions that are not tied to a window; 1 without a screen.
int global_scale() {
  GdkScreen* screen = gdk_screen_get_default();
  GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : nullptr;
  return root ? gdk_window_get_scale_factor(root) : 1;
}

Monitor to_monitor(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // The work area, without panels, in physical pixels: 1920x1053 at 0,27 and scale 2 gives
  // 3840x2106 at 0,54.
  return Monitor{Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale}, double(scale)};
}

// Desktop notifications follow the permission table's grant of the notification operations.
bool may_notify(std::string_view label) { return config::operation_allowed(label, "plugin:notification|notify"); }

// The bridge's answer is a JS string the page parses; the reply object is answered once.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Takes references on both, because an operation may answer long after the handler has returned.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (reply) webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// std::function must be copyable, so its copies share one PendingReply; the first answer through
// any of them empties reply, and later ones do nothing.
Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  return [pending](std::string text) {
    if (!pending->reply) return;
    // The bytes are the text's own, not a copy: a reply may be megabytes.
    auto* owned = new std::string(std::move(text));
    // GLib deletes the string when the last reference to the bytes goes, which may be after this
    // function.
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    JSCValue* value = jsc_value_new_string_from_bytes(pending->context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(std::exchange(pending->reply, nullptr));
  };
}

std::string error_reply(std::string_view text) {
  return "{\"err\":" + json::dump(json::Value(std::string(text))) + "}";
}

// A message is three parts split at the first two newlines: with tok, cmd and {} first is 3 and
// second is 7, so cmd and {} go to the desktop. Newlines after the second belong to the last part.
// A refused message is answered too, with an error.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<Window*>(data);
  Reply answer = make_reply(reply, message);
  if (!jsc_value_is_string(message)) {
    answer(error_reply("malformed message"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  std::string text(raw);
  g_free(raw);
  const auto first = text.find('\n');
  // Without a first newline there is no second either, so one check covers both.
  const auto second = first == std::string::npos ? first : text.find('\n', first + 1);
  // Only the page this window loaded knows its token; a subframe reaching the handler does not.
  if (second == std::string::npos || std::string_view(text).substr(0, first) != window->token) {
    answer(error_reply("the message does not come from this window's page"));
    return TRUE;
  }
  // The token alone is not enough: the view must also be on the program's origin at this moment.
  if (!on_app_origin(webkit_web_view_get_uri(window->view))) {
    answer(error_reply("the page is not the program's own"));
    return TRUE;
  }
  std::string_view view(text);
  window->shell->desktop().handle(window->label, view.substr(first + 1, second - first - 1), view.substr(second + 1),
                                  std::move(answer));
  return TRUE;
}

bool external_scheme(const char* uri) {
  std::string_view text(uri ? uri : "");
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (text.size() >= scheme.size() && g_ascii_strncasecmp(text.data(), scheme.data(), scheme.size()) == 0) return true;
  }
  return false;
}

// Decides navigations and new windows. A primary click without Alt, Meta or Super on an external
// address goes to the system's handler if it asks for a new window or is a link click with Ctrl or
// Shift. Of the rest, only a navigation within the program's origin goes on: a plain click on an
// https link does nothing, and no new window is made.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // FALSE leaves responses to WebKit's default. Such a decision is not a navigation one, so the
  // cast below would not fit it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* window = static_cast<Window*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool primary = webkit_navigation_action_get_mouse_button(action) == 1;
  const bool meta_or_alt = modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK);
  const bool ctrl_or_shift = modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (primary && !meta_or_alt && external_scheme(uri) && (new_window || (link && ctrl_or_shift))) {
    (void)window->shell->opener().open_uri(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Nothing leaves the program's own pages, in no frame.
  if (!new_window && on_app_origin(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // alert, confirm and prompt are refused: nothing is shown, confirm answers no.
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
      webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  }
  // TRUE keeps WebKit from showing its own dialog; a prompt without a text gives the page null.
  return TRUE;
}

// Tells the page, then drops the reference that on_show_notification kept while the notification
// was on show.
void on_notification_closed(NotifyNotification* shown, gpointer data) {
  webkit_notification_close(WEBKIT_NOTIFICATION(data));
  g_object_unref(shown);
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // TRUE without showing anything: WebKit is not to show it by its own means either.
  if (!may_notify(window->label) || !notify_is_initted()) return TRUE;
  NotifyNotification* shown = notify_notification_new(webkit_notification_get_title(notification),
                                                      webkit_notification_get_body(notification), "orvane-desktop");
  if (window->shell->context().icon) notify_notification_set_image_from_pixbuf(shown, window->shell->context().icon);
  // The closure holds a reference to the page's notification and releases it when shown goes away.
  g_signal_connect_data(shown, "closed", G_CALLBACK(on_notification_closed), g_object_ref(notification),
                        [](gpointer p, GClosure*) { g_object_unref(p); }, GConnectFlags(0));
  // No "closed" signal follows a failed show, so the reference is dropped here.
  if (!notify_notification_show(shown, nullptr)) g_object_unref(shown);
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* window = static_cast<Window*>(data);
  const bool ours = on_app_origin(webkit_web_view_get_uri(window->view));
  // Nothing is granted away from the program's origin. On it, notifications follow the permission
  // table, the clipboard is open to each window, and other kinds of request are denied.
  const bool allowed = ours && ((WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && may_notify(window->label)) ||
                                WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request));
  if (allowed) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Just the latest press is kept, as a copy of our own, for window moves, file drags and the
  // popup menu. FALSE lets the view handle the press too.
  if (window->last_press) gdk_event_free(window->last_press);
  window->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // the page draws its own menus
}

void on_view_close(WebKitWebView*, gpointer data) {
  // Only WebDriver closes a page's window: the end of its session ends the program.
  auto* window = static_cast<Window*>(data);
  if (!window->shell->automation()) return;
  if (window->label == "main") {
    window->shell->quit(0);
  } else {
    window->shell->destroy_window(window->label);
  }
}

void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Ended on purpose (by WebKit's own call): nothing to mend.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
  // Each crash asks for one more reload; when that is refused, the failure page waits for the
  // user, whose button resets the count.
  if (window->reloads.allow(std::chrono::steady_clock::now())) {
    std::fprintf(stderr, "ORVANE: the web process of window %s %s; loading its page again\n", window->label.c_str(), why);
    window->shell->load_page(*window);
  } else {
    std::fprintf(stderr, "ORVANE: the web process of window %s %s again; its page is not loaded again\n",
                 window->label.c_str(), why);
    window->shell->show_failure(*window);
  }
}

void on_try_again(GtkButton*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Without the reset the next crash could lead straight back to the failure page.
  window->reloads.reset();
  window->shell->load_page(*window);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // TRUE stops GTK from destroying the window; FALSE lets it go on to "destroy", and so to
  // on_destroy.
  return window->shell->desktop().on_close_request(window->label) ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  const int scale = gtk_widget_get_scale_factor(widget);
  Point outer{x * scale, y * scale};
  // Configure events also come for a new size; the desktop hears only of a changed position.
  if (window->last_position != outer) {
    window->last_position = outer;
    window->shell->desktop().on_moved(window->label, outer);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Window*>(data)->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Cleared first, then forget frees the Window: nothing may use data after that call.
  window->window = nullptr;
  window->shell->forget(window->label);
}

}  // namespace

// Runs from forget, or when create_window gives up early. The content manager can outlive this
// object through the view's reference, so its handlers, which point here, are cut. A view that
// show_failure took out has no parent to destroy it, so that is done here.
GtkShell::Window::~Window() {
  if (content) {
    g_signal_handlers_disconnect_by_data(content, this);
    webkit_user_content_manager_unregister_script_message_handler(content, kHandlerName);
    g_object_unref(content);
  }
  if (last_press) gdk_event_free(last_press);
  if (view_held) {
    g_signal_handlers_disconnect_by_data(view, this);
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
  }
}

// Operations gets a shell that is still being built; its constructor must do no more with it than
// keep the reference.
GtkShell::GtkShell(ShellOptions options) : options_(options), operations_(std::make_unique<Operations>(*this)) {}

GtkShell::~GtkShell() {
  // The windows go first: their handlers point into this object.
  while (!windows_.empty()) destroy_window(windows_.begin()->first);
}

void GtkShell::post(std::function<void()> work) {
  // Always queued, also from the main thread itself: work runs in the order it was posted.
  auto job = std::make_unique<std::function<void()>>(std::move(work));
  // Other threads may call this. The job is freed by the destroy callback, so also when the source
  // goes without having run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job.release(), [](gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)); });
}

// The Window stays the map's and dies with forget, so look it up again after anything that may
// close a window.
GtkShell::Window* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

bool GtkShell::has_window(std::string_view label) { return find(label) != nullptr; }

WebKitWebView* GtkShell::main_view() {
  Window* window = find("main");
  return window ? window->view : nullptr;
}

void GtkShell::forget(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Out of the map before it is destroyed, so that a lookup during the destructor does not find
  // it. label may point into the Window and must not be used once that is gone.
  auto owned = std::move(it->second);
  windows_.erase(it);
}

void GtkShell::destroy_window(std::string_view label) {
  Window* window = find(label);
  if (!window) return;
  if (window->window) {
    gtk_widget_destroy(GTK_WIDGET(window->window));  // "destroy" forgets it
  } else {
    forget(label);
  }
}

Outcome GtkShell::create_window(const WindowSpec& spec) {
  if (find(spec.label)) return std::unexpected("a window labelled " + spec.label + " exists already");
  auto window = std::make_unique<Window>();
  Window* w = window.get();
  w->shell = this;
  w->label = spec.label;
  w->token = random_token();

  w->content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr)) {
    return std::unexpected("the page bridge could not be made");
  }
  // The detail after the colons must be the text of kHandlerName.
  g_signal_connect(w->content, "script-message-with-reply-received::orvane", G_CALLBACK(on_message), w);
  const std::string pattern = std::string(config::kAppOrigin) + "/*";
  // The script, and the token in it, goes only into pages of the program's own origin.
  const char* allow[] = {pattern.c_str(), nullptr};
  const std::string source = bridge_script(w->label, w->token);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);

  // These properties can be set only at construction. The view starts with a floating reference,
  // which the container takes over below.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", options_.web_context, "user-content-manager",
                                         w->content, "is-controlled-by-automation", gboolean(options_.automation), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w);
  g_signal_connect(w->view, "show-notification", G_CALLBACK(on_show_notification), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), w);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_gone), w);

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* gw = w->window;
  gtk_window_set_title(gw, spec.title.c_str());
  gtk_window_set_role(gw, spec.label.c_str());
  // Sizes are logical and may be fractions; lround makes 899.6 into 900 where a cast would give
  // 899.
  gtk_window_set_default_size(gw, int(std::lround(spec.size.width)), int(std::lround(spec.size.height)));
  if (spec.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = int(std::lround(spec.min_size->width));
    geometry.min_height = int(std::lround(spec.min_size->height));
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(gw, spec.decorated);
  gtk_window_set_resizable(gw, spec.resizable);
  // A window that cannot be resized takes its child's natural size, not the default size.
  if (!spec.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(w->view), int(std::lround(spec.size.width)), int(std::lround(spec.size.height)));
  }
  gtk_window_set_keep_above(gw, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
  gtk_window_set_focus_on_map(gw, spec.focus_on_map);
  if (!spec.maximizable) gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (spec.transparent) {
    // Before the window is realized: the visual cannot change afterwards.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(gw)))) {
      gtk_widget_set_visual(GTK_WIDGET(gw), rgba);
    }
    // Window and view each paint a background; both must stop for what is behind to show through.
    gtk_widget_set_app_paintable(GTK_WIDGET(gw), TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  if (spec.position) {
    const int scale = global_scale();
    // The position is physical: 300,200 at scale 2 moves to 150,100. It wins over centred.
    gtk_window_move(gw, spec.position->x / scale, spec.position->y / scale);
  } else if (spec.centred) {
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  }
  g_signal_connect(gw, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(gw, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(gw, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(gw, "destroy", G_CALLBACK(on_destroy), w);
  operations_->prepare(*w);

  gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  // Entered before the page loads, since its messages lead to lookups by label.
  windows_.emplace(spec.label, std::move(window));
  // A hidden window exists on the display all the same, unmapped.
  gtk_widget_realize(GTK_WIDGET(gw));
  webkit_web_view_load_uri(w->view, std::string(config::kEntryUri).c_str());
  if (spec.visible) gtk_widget_show(GTK_WIDGET(gw));
  return {};
}

void GtkShell::load_page(Window& w) {
  if (w.view_held) {
    // The window holds one child, so the failure page must go before the view returns.
    gtk_widget_destroy(std::exchange(w.failure, nullptr));
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    w.view_held = false;
    g_object_unref(w.view);  // the window holds it again
  }
  webkit_web_view_load_uri(w.view, std::string(config::kEntryUri).c_str());
}

void GtkShell::show_failure(Window& w) {
  // A second call would take another reference and remove a view that is no longer in the window.
  if (w.view_held || !w.window) return;
  // The view stays this window's, out of sight, for the next try.
  g_object_ref(w.view);
  w.view_held = true;
  // Removing drops the window's reference; without the one taken above the view would be
  // destroyed.
  gtk_container_remove(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  GtkWidget* text = gtk_label_new("This window of ORVANE stopped working several times in a row.");
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  GtkWidget* again = gtk_button_new_with_label("Try again");
  gtk_widget_set_halign(again, GTK_ALIGN_CENTER);
  g_signal_connect(again, "clicked", G_CALLBACK(on_try_again), &w);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), again, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w.window), box);
  gtk_widget_show_all(box);
  w.failure = box;
}

Outcome GtkShell::show(std::string_view label) {
  // A label without a window counts as done, here as in unminimize, focus and move_to.
  if (Window* w = find(label)) gtk_widget_show(GTK_WIDGET(w->window));
  return {};
}

Outcome GtkShell::unminimize(std::string_view label) {
  if (Window* w = find(label)) gtk_window_deiconify(w->window);
  return {};
}

Outcome GtkShell::focus(std::string_view label) {
  Window* w = find(label);
  if (!w) return {};
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w->window));
  // Window managers may refuse focus to a request with an old or missing time, so the X server is
  // asked for its current one.
  guint32 time = surface && GDK_IS_X11_WINDOW(surface) ? gdk_x11_get_server_time(surface) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(w->window, time);
  return {};
}

Outcome GtkShell::move_to(std::string_view label, Point physical) {
  if (Window* w = find(label)) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    // Physical to logical by the window's own factor, dropping the remainder: 301 at scale 2 gives
    // 150.
    gtk_window_move(w->window, physical.x / scale, physical.y / scale);
  }
  return {};
}

void GtkShell::emit(std::optional<std::string_view> label, std::string_view event, std::string_view payload_json) {
  for (auto& [name, window] : windows_) {
    // The page's script hands it to its handlers of the event, if it has any.
    if (label && name != *label) continue;
    // Made anew for each window, as each page has its own token.
    const std::string script = event_script(window->token, event, payload_json);
    // Runs in the page's main world, where the bridge script lives; nobody waits for a result or
    // an error.
    webkit_web_view_evaluate_javascript(window->view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

void GtkShell::run_operation(std::string_view label, std::string_view operation, std::string_view args_json,
                             std::function<void(std::string)> reply) {
  Window* w = find(label);
  if (!w) return reply(error_reply("the window is gone"));
  // An operation may destroy the window, so w must not be used after this.
  operations_->run(*w, operation, args_json, std::move(reply));
}

std::optional<Point> GtkShell::pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  const int scale = global_scale();
  return Point{x * scale, y * scale};
}

std::optional<Monitor> GtkShell::monitor_at(Point physical) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  const int scale = global_scale();
  const int lx = physical.x / scale;
  const int ly = physical.y / scale;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    // The far edges are excluded: with two monitors 1920 wide side by side, x 1919 is on the first
    // and 1920 on the second. The test uses the whole monitor, while the result carries its work
    // area.
    if (lx >= geometry.x && ly >= geometry.y && lx < geometry.x + geometry.width && ly < geometry.y + geometry.height) {
      return to_monitor(monitor);
    }
  }
  return std::nullopt;
}

std::optional<Monitor> GtkShell::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // X servers without a RandR primary (Xvfb) report none; their first monitor is the primary one.
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  return to_monitor(monitor);
}

Outcome GtkShell::popup_menu(std::string_view label) {
  Window* w = find(label);
  if (!w) return std::unexpected("the window is gone");
  // Built anew for each popup; as keep is not set, it destroys itself after closing.
  GtkWidget* menu = build_menu(Desktop::tray_menu(), [this](std::string_view id) { desktop_->on_menu_item(id); });
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w->window), nullptr);
  // last_press is null before the first press; GTK then uses the event being handled.
  gtk_menu_popup_at_pointer(GTK_MENU(menu), w->last_press);
  return {};
}

void GtkShell::quit(int code) {
  exit_code_ = code;
  quitting_ = true;
  // gtk_main_quit needs a running loop, and this may be called outside one; exit_code_ and
  // quitting_ are set either way.
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace orvane::desktop::gtk
