#pragma once
// The one engine connection of the desktop program: connect (starting the engine when none
// answers), subscribe, publish, read the desktop's six settings, forward every event, and start
// over 2 s after a failure. It logs nothing; the windows learn the state from its events.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "desktop/core/shell_port.hpp"
#include "desktop/core/state.hpp"
#include "proto/client/engine_start.hpp"

namespace orvane::desktop {

inline constexpr std::chrono::seconds kReconnectPause{2};
// What "settings.get" asks for, in this order.
inline constexpr std::string_view kDesktopSettings[] = {
    "general.floating_window", "general.floating_on_top", "browser.watch_clipboard",
    "browser.extensions",      "general.autostart",       "general.start_minimized",
};

using ConnectFn = std::function<boost::asio::awaitable<std::expected<proto::IpcClient, std::string>>()>;

// The landed connect-or-start loop with the desktop's texts: 50 attempts 100 ms apart after a start.
ConnectFn connect_or_start_engine(proto::StartPolicy policy = {});

struct SupervisorDeps {
  std::shared_ptr<Engine> engine;
  SettingsPort* settings = nullptr;
  // An app event to every window, called on the supervisor's thread in the order of the events.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  core::Timers* timers = nullptr;
  ConnectFn connect;
};

// Runs until `stop` is cancelled (it then ends at its next pause).
boost::asio::awaitable<void> supervise(SupervisorDeps deps, core::CancellationToken stop);

class Supervisor {
 public:
  explicit Supervisor(SupervisorDeps deps) : deps_(std::move(deps)) {}
  ~Supervisor() { stop_.cancel(); }
  void start(const boost::asio::any_io_executor& executor);
  void stop() { stop_.cancel(); }

 private:
  SupervisorDeps deps_;
  core::CancellationToken stop_;
};

}  // namespace orvane::desktop
