#pragma once
// The desktop program's core: its state, the commands of the page, the engine supervisor and the
// handlers of the tray and the windows. The windowing layer builds one Desktop over its ports and
// calls it on the main thread only (see shell_port.hpp).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/shell_port.hpp"
#include "desktop/core/state.hpp"

namespace orvane::desktop {

// What the command line asks for. Every argument is compared whole and byte for byte.
struct Flags {
  bool start_hidden = false;  // "--autostart" or "--background"
  bool autostarted = false;   // "--autostart"
  bool automation = false;    // "--automation", test builds only
  bool version = false;       // "--version": print the version (and package kind) and end
  std::vector<std::string> links;  // the other arguments after the program, in order
};

// `args` is the whole argument list, the program first. Without automation built in,
// "--automation" is refused as an unknown option.
std::expected<Flags, std::string> parse_flags(std::span<const std::string_view> args, bool automation_built);

// The answer to one bridge message: {"ok":<value>} or {"err":<value>} as JSON text.
using Reply = std::function<void(std::string)>;

// Work of the other parts of the program; each may stay empty.
struct Facilities {
  // Runs on a thread of its own, never joined.
  std::function<void()> register_bridge_once;
  // Started once at set-up on the pool; `Desktop::open_clip_window` is its way back.
  std::function<void()> start_clipboard_watch;
  // A start-up argument as a deep link: the link to offer, or none when it is not one of ours.
  std::function<std::optional<std::string>(std::string_view)> parse_deep_link;
  // The updater's commands; each runs on a thread of its own, since it waits on the network.
  // check_update: the JSON answer or the failure text. install_update: the failure text, or none
  // once the installer started (the program then ends with code 0). `cancel` is set when the
  // program ends meanwhile.
  std::function<std::expected<std::string, std::string>(const std::string& channel)> check_update;
  std::function<std::optional<std::string>(const std::string& channel, const std::atomic<bool>& cancel)> install_update;
};

struct Ports {
  ShellPort& shell;
  TrayPort& tray;
  Opener& opener;
  SettingsPort& settings;
};

class Supervisor;

// $XDG_CONFIG_HOME/<identifier>/floating.json (~/.config without it); none without a home.
std::optional<std::filesystem::path> floating_position_path();

class Desktop {
 public:
  Desktop(Ports ports, Flags flags, Facilities facilities = {});
  // Stops the supervisor and the pool; call it on the main thread after the event loop ended.
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The set-up step, once, after the main window exists (hidden): the tray (its failure is the
  // start's failure and nothing else starts), the bridge registration, the supervisor, the
  // clipboard watch, the start-up link, then the main window unless started hidden.
  Outcome setup();

  // One message of a window's bridge, already checked for its window's token and origin. `reply`
  // is called exactly once, on the main thread; commands that wait answer later.
  void handle(std::string_view label, std::string_view command, std::string_view args_json, Reply reply);

  // A completed left click on the tray icon.
  void on_tray_click();
  // A chosen item of the tray menu or of the floating window's menu.
  void on_menu_item(std::string_view id);
  // The user asked to close the window `label`; true: keep it open.
  bool on_close_request(std::string_view label);
  // The window `label` moved to `outer` (physical pixels).
  void on_moved(std::string_view label, Point outer);
  // Offers a copied link in the clip window; callable from any thread.
  void open_clip_window(std::string link);

  void show_main();

  // The nine entries of the tray menu, in order.
  static std::span<const MenuItem> tray_menu();

  Engine& engine() { return *engine_; }
  Shell& shell_state() { return *state_; }

 private:
  struct Pool;
  struct UpdateRuns;
  void run_update(std::string_view command, std::string channel, Reply reply);
  void open_popup(json::Value dialog, Reply reply);
  void take_popup(std::string_view label, const Reply& reply);
  void reply_on_main(Reply reply, std::string text);

  Ports ports_;
  Flags flags_;
  Facilities facilities_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Shell> state_;
  std::shared_ptr<Pool> pool_;  // shared only so main-thread work can tell it is still there
  std::unique_ptr<Supervisor> supervisor_;
  std::shared_ptr<UpdateRuns> updates_;
};

}  // namespace orvane::desktop
