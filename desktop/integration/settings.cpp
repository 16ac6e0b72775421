/*
 * Carries changed settings out to the windows, the clipboard watch and autostart.
 * DesktopSettings::apply merges the new values into the shared state under its lock and then works
 * from a copy: it publishes the watch switch, posts the floating window's step to the main thread
 * and handles autostart. ClipboardWatch is the receiving end's state machine, deciding which
 * clipboard reads become offers.
 */
#include "desktop/integration/settings.hpp"

#include <array>
#include <map>

#include "desktop/core/desktop.hpp"
#include "desktop/integration/links.hpp"

namespace orvane::desktop {

using json::Value;

namespace {

constexpr std::array<const char*, 6> kKeys = {
    "general.floating_window", "general.floating_on_top", "browser.watch_clipboard",
    "browser.extensions",      "general.autostart",       "general.start_minimized",
};

// None for a missing key and for a value of another type alike, so each caller picks its own
// default.
std::optional<bool> boolean(const std::map<std::string, Value>& snapshot, const char* key) {
  auto it = snapshot.find(key);
  if (it == snapshot.end() || !it->second.is_boolean()) return std::nullopt;
  return it->second.get<bool>();
}

}  // namespace

void WatchChannel::publish(std::optional<std::string> extensions) {
  std::lock_guard lock(mutex_);
  value_ = std::move(extensions);
  // Called with the lock held, which keeps values in order even while a listener is being added.
  // The listener must not call back into the channel, since the mutex is not recursive.
  if (listener_) listener_(value_);
}

std::optional<std::string> WatchChannel::current() const {
  std::lock_guard lock(mutex_);
  return value_;
}

// Replaces any earlier listener. The new one must be callable, as it is invoked right away under
// the same lock.
void WatchChannel::subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
  listener_(value_);
}

ClipboardWatch::Change ClipboardWatch::on_value(const std::optional<std::string>& extensions) {
  if (extensions) {
    // Taken over even while watching, so a changed list applies from the next read without a new
    // baseline.
    extensions_ = *extensions;
    if (watching_) return Change::none;
    watching_ = true;
    baseline_pending_ = true;
    ++generation_;
    return Change::start;
  }
  if (!watching_) return Change::none;
  watching_ = false;
  // Raised on stop as well as on start, so a read begun before either change no longer matches in
  // on_read.
  ++generation_;
  return Change::stop;
}

std::optional<std::string> ClipboardWatch::on_read(std::uint64_t generation, const std::optional<std::string>& text) {
  if (!watching_ || generation != generation_) return std::nullopt;
  if (std::exchange(baseline_pending_, false)) {
    // What the clipboard holds when watching starts is never offered.
    last_ = text;
    return std::nullopt;
  }
  // With baseline "a", the reads "a", "b", "b" lead to one check, for the first "b". A read
  // without text is remembered too, so the same link copied after it is checked again.
  if (text == last_) return std::nullopt;
  last_ = text;
  if (!text) return std::nullopt;
  return clipboard_link_offer(*text, extensions_);
}

void DesktopSettings::apply(const Value& values) {
  // Leaves the first-call flag untouched, so the first call after attach still counts as the
  // first.
  if (!desktop_) return;
  Shell& state = desktop_->shell_state();
  std::map<std::string, Value> snapshot;
  {
    std::lock_guard lock(state.applied_settings_mutex);
    if (values.is_object()) {
      for (const char* key : kKeys) {
        if (auto it = values.find(key); it != values.end()) state.applied_settings.insert_or_assign(key, *it);
      }
    }
    // Copied so that the listener, the file read and the autostart call below run without the
    // lock.
    snapshot = state.applied_settings;
  }

  auto extensions = snapshot.find("browser.extensions");
  std::string text = extensions != snapshot.end() && extensions->second.is_string()
                         ? extensions->second.get<std::string>()
                         : std::string();
  // Watching needs an explicit true. With no extensions text the watch still runs, on an empty
  // list.
  deps_.watch.publish(boolean(snapshot, "browser.watch_clipboard") == true ? std::optional(std::move(text))
                                                                           : std::nullopt);

  const bool show = boolean(snapshot, "general.floating_window").value_or(false);
  const bool on_top = boolean(snapshot, "general.floating_on_top").value_or(true);
  // Read here, off the main thread; used only when the window has to be made.
  std::optional<std::string> saved = show && deps_.read_floating_file ? deps_.read_floating_file() : std::nullopt;
  // The closure holds this object by pointer, so it must outlive the shell's queued work.
  deps_.shell.post([this, show, on_top, saved = std::move(saved)]() mutable { floating_step(show, on_top, std::move(saved)); });

  const bool first = !state.settings_applied_once.exchange(true);
  // Comparing an optional with false is true for none as well: a missing autostart value switches
  // it on here, while start_minimized below must be an explicit false to show the window.
  if (first) {
    // The first call never switches autostart off.
    if (!deps_.dev_build && boolean(snapshot, "general.autostart") != false && deps_.set_autostart) {
      deps_.set_autostart(true);
    }
    if (state.autostarted && boolean(snapshot, "general.start_minimized") == false) {
      deps_.shell.post([desktop = desktop_] { desktop->show_main(); });
    }
  } else if (values.is_object() && values.contains("general.autostart") && !deps_.dev_build && deps_.set_autostart) {
    // Later calls act only when this very update names the key, not when the merged state merely
    // holds it.
    deps_.set_autostart(boolean(snapshot, "general.autostart").value_or(true));
  }
}

void DesktopSettings::floating_step(bool show, bool on_top, std::optional<std::string> saved) {
  ShellPort& shell = deps_.shell;
  FloatingPort& floating = deps_.floating;
  constexpr std::string_view kLabel = "floating";
  if (shell.has_window(kLabel)) {
    if (show) {
      (void)floating.set_always_on_top(kLabel, on_top);
    } else {
      (void)floating.close(kLabel);
    }
    return;
  }
  if (!show) return;
  std::optional<Point> position;
  if (saved) {
    if (auto monitors = floating.monitors()) position = saved_floating_position(*saved, *monitors);
  }
  WindowSpec spec = floating_window(on_top);
  // The default goes into the spec before creation; a saved position is applied by move_to once
  // the window exists.
  if (!position) spec.position = default_floating_position(shell.primary_monitor());
  if (!shell.create_window(spec)) return;  // the next call tries again
  if (position) (void)shell.move_to(kLabel, *position);
  (void)floating.shape_circle(kLabel);
}

}  // namespace orvane::desktop
