#pragma once
// The tray icon: a GtkStatusIcon in an XEmbed tray, or an Ayatana indicator when a StatusNotifier
// watcher runs (such a host cannot act on a left click; the menu's first item opens the window).

#include <gtk/gtk.h>

#include "desktop/core/desktop.hpp"
#include "desktop/core/shell_port.hpp"
#include "desktop/gtk/context.hpp"

namespace orvane::desktop::gtk {

class Tray final : public TrayPort {
 public:
  explicit Tray(const DesktopContext& context) : context_(context) {}
  ~Tray() override;
  void attach(Desktop& desktop) { desktop_ = &desktop; }
  Outcome create(std::span<const MenuItem> menu) override;

 private:
  Outcome create_status_icon(std::span<const MenuItem> menu);
  Outcome create_indicator(std::span<const MenuItem> menu);

  const DesktopContext& context_;
  Desktop* desktop_ = nullptr;
  GtkStatusIcon* icon_ = nullptr;
  GObject* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace orvane::desktop::gtk
