#pragma once
// The one web context of the program: its persistent data folder, the page's languages, the app
// scheme served from the asset table, notifications for our origin, and WebDriver in test builds.

#include <functional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "desktop/core/assets.hpp"

namespace orvane::desktop::gtk {

struct ContextOptions {
  const AssetTable* assets = nullptr;
  bool automation = false;
  // The view WebDriver gets when it asks for a new one.
  std::function<WebKitWebView*()> automation_view;
};

// Owned by the caller (g_object_unref); lives as long as the program.
WebKitWebContext* make_web_context(ContextOptions options);

// BCP 47 tags from the locale's language names ("en_US.UTF-8" → "en-US"), without "C" and
// "POSIX"; "en" when nothing is left.
std::vector<std::string> language_tags(const char* const* names);

// True for an address on the app's own origin.
bool on_app_origin(const char* uri);

}  // namespace orvane::desktop::gtk
