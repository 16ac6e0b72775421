#pragma once
// The settings the desktop carries out itself, applied by `inner`; test builds also tell the pages
// what arrived, so a test can see the values applied before their event is forwarded.

#include "desktop/core/shell_port.hpp"

namespace orvane::desktop::gtk {

class SettingsStandIn final : public SettingsPort {
 public:
  SettingsStandIn(ShellPort& shell, SettingsPort& inner) : shell_(shell), inner_(inner) {}
  void apply(const json::Value& values) override;

 private:
  ShellPort& shell_;
  SettingsPort& inner_;
};

}  // namespace orvane::desktop::gtk
