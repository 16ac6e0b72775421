#pragma once
// Where the desktop's own settings land until the floating window, the clipboard watch and
// autostart are built: nothing is applied. Test builds tell the pages what arrived, so a test can
// see the values applied before their event is forwarded.

#include "desktop/core/shell_port.hpp"

namespace orvane::desktop::gtk {

class SettingsStandIn final : public SettingsPort {
 public:
  explicit SettingsStandIn(ShellPort& shell) : shell_(shell) {}
  void apply(const json::Value& values) override;

 private:
  ShellPort& shell_;
};

}  // namespace orvane::desktop::gtk
