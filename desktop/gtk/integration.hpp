#pragma once
// The floating window's own operations and the clipboard watch's poll, on the main thread.

#include <cstdint>
#include <memory>

#include <gtk/gtk.h>

#include "desktop/core/desktop.hpp"
#include "desktop/gtk/shell.hpp"
#include "desktop/integration/floating.hpp"
#include "desktop/integration/settings.hpp"

namespace orvane::desktop::gtk {

class GtkFloating final : public FloatingPort {
 public:
  explicit GtkFloating(GtkShell& shell) : shell_(shell) {}
  std::optional<std::vector<Rect>> monitors() override;
  Outcome set_always_on_top(std::string_view label, bool on) override;
  Outcome close(std::string_view label) override;
  Outcome shape_circle(std::string_view label) override;

 private:
  GtkShell& shell_;
};

// Reads the clipboard's text once a second while the channel says to watch, and offers new
// links in the clip window.
class ClipboardPoller {
 public:
  ClipboardPoller(GtkShell& shell, Desktop& desktop, WatchChannel& channel);
  ~ClipboardPoller();
  ClipboardPoller(const ClipboardPoller&) = delete;
  ClipboardPoller& operator=(const ClipboardPoller&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane::desktop::gtk
