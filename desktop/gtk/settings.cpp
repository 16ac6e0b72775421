#include "desktop/gtk/settings.hpp"

#include <string>

namespace orvane::desktop::gtk {

void SettingsStandIn::apply(const json::Value& values) {
  inner_.apply(values);
#if ORVANE_AUTOMATION
  // Posted from the supervisor's thread before it forwards the event, so the pages see it first.
  shell_.post([this, text = json::dump(values)]() { shell_.emit(std::nullopt, "orvane-test-settings", text); });
#else
  (void)shell_;
#endif
}

}  // namespace orvane::desktop::gtk
