// The end-of-queue action: announced by the pump, it waits its delay (cancellable), then quits the
// engine, runs the queue's command line without a shell, or asks for sleep, hibernation or power-off.

#include <utility>

#include "base/unicode.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/parts.hpp"
#include "core/manager/tasks.hpp"
#include "core/post/command.hpp"

namespace orvane::core {
namespace {

}  // namespace

void ManagerCore::cancel_pending_action() {
  std::optional<CancellationToken> token;
  {
    std::lock_guard lock(pending_action_mutex_);
    token = std::exchange(pending_action_, std::nullopt);
  }
  if (token) token->cancel();
}

boost::asio::awaitable<void> run_end_of_queue_action(std::shared_ptr<ManagerCore> manager, std::string action,
                                                     std::optional<std::string> command, CancellationToken cancel) {
  auto& m = *manager;
  // An engine that stops meanwhile never runs the action: the wait ends with it too.
  const auto either = m.shutdown_token().child();
  {
    auto forward = cancel.on_cancel([either] { either.cancel(); });
    if (!co_await m.timers().sleep_until(m.timers().now() + m.action_delay(), either)) co_return;
  }
  log::info(log_target::kManager, "running end-of-queue action", {{"action", action}});
  if (action == "quit") {
    co_await m.shutdown();
    co_return;
  }
  std::optional<std::string> failure;
  CountedWork counted(m.background());
  if (action == "command") {
    if (!command || base::trim(*command).empty()) co_return;
    auto job = [&line = *command] { return execute_command_line(line, {}); };
    auto ran = co_await m.blocking().run(std::move(job));
    if (!ran) failure = process_error_text(ran.error());
  } else {
    auto job = [&backend = m.power(), &action] { return power_action(backend, action); };
    auto done = co_await m.blocking().run(std::move(job));
    if (!done) failure = done.error();
  }
  if (failure) log::warn(log_target::kManager, "end-of-queue action failed", {{"error", *failure}});
}

}  // namespace orvane::core
