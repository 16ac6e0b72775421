#pragma once
// The system's default handlers through GIO, and the file manager's ShowItems over D-Bus.
// Nothing here runs a program by name or through a shell.

#include "desktop/core/shell_port.hpp"

namespace orvane::desktop::gtk {

class GioOpener final : public Opener {
 public:
  Outcome open_uri(std::string_view uri) override;
  // Asks the file manager to select the item; without one, the item's folder is opened.
  Outcome reveal(std::string_view path) override;
};

}  // namespace orvane::desktop::gtk
