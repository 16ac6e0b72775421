#pragma once
// The built-in operations ("plugin:<family>|<operation>") that act on a window, once the core
// found them granted to it: window control, file dialogs, dragging files out and notifications.

#include <functional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "desktop/gtk/shell.hpp"

namespace orvane::desktop::gtk {

class Operations {
 public:
  explicit Operations(GtkShell& shell);
  ~Operations();
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // Connects what the operations need on a new window (the drag source).
  void prepare(GtkShell::Window& window);
  void run(GtkShell::Window& window, std::string_view operation, std::string_view args_json,
           std::function<void(std::string)> reply);

 private:
  void set_progress(const json::Value& args);

  GtkShell& shell_;
  GDBusConnection* bus_ = nullptr;  // for the launcher's progress; none without a session bus
  GCancellable* cancel_ = nullptr;
};

}  // namespace orvane::desktop::gtk
