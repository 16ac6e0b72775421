/*
 * Carries out the floating window's requests on GTK windows and polls the clipboard for text.
 * GtkFloating reaches its windows by label through the shell. ClipboardPoller takes values from
 * the channel, posts them to the main thread and starts or stops a timer there; each tick requests
 * the text, and the watch decides in on_text whether a link is offered. The poller, posted work,
 * the timer and pending reads share one State.
 */
#include "desktop/gtk/integration.hpp"

#include <cmath>

namespace orvane::desktop::gtk {

std::optional<std::vector<Rect>> GtkFloating::monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  std::vector<Rect> out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    const int s = gdk_monitor_get_scale_factor(monitor);
    // GDK gives logical units, callers get physical pixels: at scale 2 a 1920x1080 monitor at x
    // 1920 becomes 3840x2160 at x 3840.
    out.push_back(Rect{g.x * s, g.y * s, g.width * s, g.height * s});
  }
  return out;
}

Outcome GtkFloating::set_always_on_top(std::string_view label, bool on) {
  if (GtkShell::Window* w = shell_.find(label)) gtk_window_set_keep_above(w->window, on);
  return {};
}

Outcome GtkFloating::close(std::string_view label) {
  shell_.destroy_window(label);
  return {};
}

Outcome GtkFloating::shape_circle(std::string_view label) {
  GtkShell::Window* w = shell_.find(label);
  if (!w) return std::unexpected("the window is gone");
  int width = 0;
  int height = 0;
  gtk_window_get_size(w->window, &width, &height);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  if (width <= 0 || height <= 0 || scale <= 0) return std::unexpected("the window's size is unknown");
  // The circle is worked out in physical pixels; GTK takes the region in logical ones.
  cairo_region_t* region = cairo_region_create();
  for (const Rect& row : ellipse_rows(circle_bounds(width * scale, height * scale, scale))) {
    const int x0 = row.x / scale;
    const int y0 = row.y / scale;
    // Right and bottom edges round up, left and top ones down, so no pixel of the circle is cut:
    // at scale 2 a row from 3 to 8 becomes 1 to 4, which covers 2 to 8.
    const int x1 = (row.x + row.width + scale - 1) / scale;
    const int y1 = (row.y + row.height + scale - 1) / scale;
    const cairo_rectangle_int_t r{x0, y0, x1 - x0, y1 - y0};
    cairo_region_union_rectangle(region, &r);
  }
  gtk_widget_shape_combine_region(GTK_WIDGET(w->window), region);
  // Clicks outside the circle go to what lies below the window.
  gtk_widget_input_shape_combine_region(GTK_WIDGET(w->window), region);
  cairo_region_destroy(region);
  return {};
}

struct ClipboardPoller::State {
  Desktop* desktop = nullptr;
  ClipboardWatch watch;
  guint timer = 0;
  // Set once the poller is destroyed; late reads and posted values check it before they touch the
  // desktop or the watch.
  bool gone = false;
};

namespace {

struct Read {
  std::shared_ptr<ClipboardPoller::State> state;
  // The watch's generation at the time of the request, handed back with the text, since the answer
  // may come after the watch has changed.
  std::uint64_t generation;
};

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<Read> read(static_cast<Read*>(data));
  auto& state = *read->state;
  if (state.gone) return;
  std::optional<std::string> value = text ? std::optional<std::string>(text) : std::nullopt;
  if (auto link = state.watch.on_read(read->generation, value)) state.desktop->open_clip_window(std::move(*link));
}

void request(const std::shared_ptr<ClipboardPoller::State>& state) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_text(clipboard, on_text, new Read{state, state->watch.generation()});
}

gboolean on_tick(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<ClipboardPoller::State>*>(data);
  request(*holder);
  return G_SOURCE_CONTINUE;
}

void drop_holder(gpointer data) { delete static_cast<std::shared_ptr<ClipboardPoller::State>*>(data); }

void on_value(const std::shared_ptr<ClipboardPoller::State>& state, const std::optional<std::string>& extensions) {
  if (state->gone) return;
  switch (state->watch.on_value(extensions)) {
    case ClipboardWatch::Change::start:
      request(state);  // the baseline
      // The source has a shared_ptr of its own; removing the source runs drop_holder, which frees
      // it.
      state->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, on_tick,
                                        new std::shared_ptr<ClipboardPoller::State>(state), drop_holder);
      break;
    case ClipboardWatch::Change::stop:
      if (state->timer) g_source_remove(std::exchange(state->timer, 0));
      break;
    case ClipboardWatch::Change::none:
      break;
  }
}

}  // namespace

ClipboardPoller::ClipboardPoller(GtkShell& shell, Desktop& desktop, WatchChannel& channel)
    : state_(std::make_shared<State>()) {
  state_->desktop = &desktop;
  // Values arrive on the supervisor's thread; the watch lives on the main thread.
  channel.subscribe([&shell, state = state_](const std::optional<std::string>& extensions) {
    shell.post([state, extensions] { on_value(state, extensions); });
  });
}

ClipboardPoller::~ClipboardPoller() {
  state_->gone = true;
  if (state_->timer) g_source_remove(std::exchange(state_->timer, 0));
}

}  // namespace orvane::desktop::gtk
