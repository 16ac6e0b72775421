#pragma once
// What the desktop core asks of the windowing layer, and what that layer hands back to the core.
//
// Threads: the core calls every method of ShellPort, TrayPort and Opener on the GTK main thread
// only, with one exception: ShellPort::post, which any thread may call to get there. The windowing
// layer calls into the core (Desktop in desktop/core/desktop.hpp) on the main thread only. A Reply
// is always called on the main thread, exactly once. SettingsPort::apply runs on the supervisor's
// pool thread; it posts its own window work.
//
// Pixels: sizes of windows are logical; positions, monitors' work areas and move events are
// physical (logical × the monitor's scale factor).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace orvane::desktop {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A monitor as placement sees it: its work area in physical pixels and its scale factor.
struct Monitor {
  Rect workarea;
  double scale = 1.0;
};

struct Size {
  double width = 0;
  double height = 0;
};

// One window the core asks for. Every window shows orvane-ui://localhost/index.html and carries
// the bridge with the label's own token.
struct WindowSpec {
  std::string label;
  std::string title = "ORVANE";
  Size size;                          // inner size
  std::optional<Size> min_size;       // minimum inner size
  std::optional<Point> position;      // top-left of the outer window; none: the system places it
  bool visible = false;               // shown at once
  bool decorated = true;              // frame and title bar
  bool resizable = true;
  bool maximizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus_on_map = true;           // false: neither the window nor its page takes the focus
  bool centred = false;               // centred when no position is given
  bool shadow = false;                // drop shadow of an undecorated window (where the system has one)
  bool transparent = false;           // the window and its page's background see-through
};

// A text of the windowing system when something failed.
using Failure = std::string;
using Outcome = std::expected<void, Failure>;

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Runs `work` on the main thread soon, in the order posted (the supervisor's events rely on it);
  // callable from any thread, also during shutdown (then the work may be dropped).
  virtual void post(std::function<void()> work) = 0;

  virtual bool has_window(std::string_view label) = 0;
  virtual Outcome create_window(const WindowSpec& spec) = 0;
  // Each does nothing for a label without a window.
  virtual Outcome show(std::string_view label) = 0;
  virtual Outcome unminimize(std::string_view label) = 0;
  virtual Outcome focus(std::string_view label) = 0;
  virtual Outcome move_to(std::string_view label, Point physical) = 0;

  // Sends an app event: to the window `label`, or to every window when it is none. `payload_json`
  // is JSON text, handed to the page's handlers as it is.
  virtual void emit(std::optional<std::string_view> label, std::string_view event, std::string_view payload_json) = 0;

  // Runs a built-in operation ("plugin:window|show", …) the permission table granted to the
  // window `label`; `args_json` is the page's JSON object text. `reply` gets {"ok":…} or {"err":…}.
  virtual void run_operation(std::string_view label, std::string_view operation, std::string_view args_json,
                             std::function<void(std::string)> reply) = 0;

  // Placement inputs; none when the system cannot tell.
  virtual std::optional<Point> pointer_position() = 0;
  virtual std::optional<Monitor> monitor_at(Point physical) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  // Pops the tray menu (Desktop::tray_menu()) up over the window `label` at the pointer.
  virtual Outcome popup_menu(std::string_view label) = 0;

  // Ends the event loop; the process exits with `code`.
  virtual void quit(int code) = 0;
};

// One entry of the tray menu; an empty id is a separator.
struct MenuItem {
  std::string_view id;
  std::string_view label;
};

class TrayPort {
 public:
  virtual ~TrayPort() = default;
  // Makes the tray icon (tooltip "ORVANE", the default window icon) with `menu`. A completed left
  // click calls Desktop::on_tray_click, a chosen item Desktop::on_menu_item.
  virtual Outcome create(std::span<const MenuItem> menu) = 0;
};

// The system's default handlers; never a program of ours, never a shell.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens `uri` (file://, https:, mailto:, …) with its default application.
  virtual Outcome open_uri(std::string_view uri) = 0;
  // Shows the existing item `path` selected in the file manager; where no file manager answers
  // over D-Bus, opens the folder that holds it.
  virtual Outcome reveal(std::string_view path) = 0;
};

// The desktop's own settings (floating window, clipboard watch, autostart). The supervisor calls it
// with the "settings.get" result and with each "settings.changed" event's `values` (null when the
// event has none), before that event reaches the windows. It must not wait for the main thread:
// the program's end joins the pool while the main thread waits.
class SettingsPort {
 public:
  virtual ~SettingsPort() = default;
  virtual void apply(const json::Value& values) = 0;
};

}  // namespace orvane::desktop
