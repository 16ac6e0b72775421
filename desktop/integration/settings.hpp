#pragma once
// The six settings the desktop carries out itself: the floating window, the clipboard watch and
// autostart, merged over the values applied before.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "desktop/core/shell_port.hpp"
#include "desktop/core/state.hpp"
#include "desktop/integration/floating.hpp"

namespace orvane::desktop {

class Desktop;

// The clipboard watch's switch: the extensions text while watching, none while not. One writer;
// the listener hears every value published, in order, on the publishing thread.
class WatchChannel {
 public:
  using Listener = std::function<void(const std::optional<std::string>&)>;
  void publish(std::optional<std::string> extensions);
  std::optional<std::string> current() const;
  // Hears the current value at once, then every later one.
  void subscribe(Listener listener);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
  Listener listener_;
};

// The watch's rules over the texts read from the clipboard, one read per pass. Main thread only.
class ClipboardWatch {
 public:
  enum class Change { none, start, stop };
  // A value of the channel: `start` when watching just began (read the baseline now, then every
  // second), `stop` when it just ended.
  Change on_value(const std::optional<std::string>& extensions);
  bool watching() const { return watching_; }
  // Reads from an earlier watch carry an older generation and are dropped.
  std::uint64_t generation() const { return generation_; }
  // One read's text (none: no text or the read failed); the link to offer, if any.
  std::optional<std::string> on_read(std::uint64_t generation, const std::optional<std::string>& text);

 private:
  bool watching_ = false;
  bool baseline_pending_ = false;
  std::uint64_t generation_ = 0;
  std::string extensions_;
  std::optional<std::string> last_;
};

struct SettingsDeps {
  ShellPort& shell;
  FloatingPort& floating;
  WatchChannel& watch;
  bool dev_build = true;
  std::function<void(bool)> set_autostart;
  // floating.json's text; none when it cannot be read.
  std::function<std::optional<std::string>()> read_floating_file;
};

class DesktopSettings final : public SettingsPort {
 public:
  explicit DesktopSettings(SettingsDeps deps) : deps_(std::move(deps)) {}
  // The core whose state the settings keep and which shows the main window; set before the
  // supervisor starts.
  void attach(Desktop& desktop) { desktop_ = &desktop; }
  // Runs off the main thread; window work is posted there.
  void apply(const json::Value& values) override;

 private:
  void floating_step(bool show, bool on_top, std::optional<std::string> saved);
  SettingsDeps deps_;
  Desktop* desktop_ = nullptr;
};

}  // namespace orvane::desktop
