#pragma once
// The windowing layer: every window of the program, each a GTK window around one web view with a
// bridge of its own, and the built-in operations the page may run on them. Main thread only,
// except post().

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/core/desktop.hpp"
#include "desktop/core/reload_limit.hpp"
#include "desktop/core/shell_port.hpp"
#include "desktop/gtk/context.hpp"

namespace orvane::desktop::gtk {

class Operations;

struct ShellOptions {
  const DesktopContext* context = nullptr;
  WebKitWebContext* web_context = nullptr;
  Opener* opener = nullptr;
  bool automation = false;
};

class GtkShell final : public ShellPort {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;

  // The core's handlers; set once before the first window.
  void attach(Desktop& desktop) { desktop_ = &desktop; }

  void post(std::function<void()> work) override;
  bool has_window(std::string_view label) override;
  Outcome create_window(const WindowSpec& spec) override;
  Outcome show(std::string_view label) override;
  Outcome unminimize(std::string_view label) override;
  Outcome focus(std::string_view label) override;
  Outcome move_to(std::string_view label, Point physical) override;
  void emit(std::optional<std::string_view> label, std::string_view event, std::string_view payload_json) override;
  void run_operation(std::string_view label, std::string_view operation, std::string_view args_json,
                     std::function<void(std::string)> reply) override;
  std::optional<Point> pointer_position() override;
  std::optional<Monitor> monitor_at(Point physical) override;
  std::optional<Monitor> primary_monitor() override;
  Outcome popup_menu(std::string_view label) override;
  void quit(int code) override;

  int exit_code() const { return exit_code_; }
  // The main window's view, for WebDriver's new-window request.
  WebKitWebView* main_view();

  struct Window;
  Window* find(std::string_view label);
  Desktop& desktop() { return *desktop_; }
  const DesktopContext& context() const { return *options_.context; }
  bool automation() const { return options_.automation; }
  Opener& opener() { return *options_.opener; }
  void destroy_window(std::string_view label);
  // Drops the record of a window GTK destroyed.
  void forget(std::string_view label);
  // The page of `window` in its view again, freshly loaded (also in place of a failure text).
  void load_page(Window& window);
  // The failure text in place of the page.
  void show_failure(Window& window);
  bool quitting() const { return quitting_; }

 private:
  ShellOptions options_;
  Desktop* desktop_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::unique_ptr<Operations> operations_;
  int exit_code_ = 0;
  bool quitting_ = false;
};

// One window: its label and its page's token.
struct GtkShell::Window {
  GtkShell* shell = nullptr;
  std::string label;
  std::string token;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GdkEvent* last_press = nullptr;  // for moving and dragging from the page
  std::optional<Point> last_position;
  bool maximized = false;
  // Its page is loaded again when its web process dies, but not in a loop: past the limit the
  // window shows `failure` in place of the page until the user asks again.
  ReloadLimit reloads{3, std::chrono::minutes(1)};
  GtkWidget* failure = nullptr;
  bool view_held = false;  // out of the window, kept by this record while `failure` shows

  ~Window();
};

}  // namespace orvane::desktop::gtk
