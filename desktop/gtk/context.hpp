#pragma once
// The record the program runs with: the fixed configuration, the embedded assets and the default
// window icon decoded from them. Built once before the first window.

#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "desktop/core/assets.hpp"

namespace orvane::desktop::gtk {

struct DesktopContext {
  const AssetTable* assets = nullptr;
  GdkPixbuf* icon = nullptr;  // owned; none when /icon.png did not decode
  std::string icon_error;     // why there is no icon

  DesktopContext() = default;
  DesktopContext(DesktopContext&& other) noexcept;
  DesktopContext& operator=(DesktopContext&&) = delete;
  ~DesktopContext();
};

DesktopContext generate_context(const AssetTable& assets);

// Runs `generate_context` on a thread of its own with an 8 MiB stack and waits for it.
DesktopContext generate_context_on_large_stack(const AssetTable& assets);

}  // namespace orvane::desktop::gtk
