#pragma once
// Tasks nobody awaits. asio's `detached` drops what such a task throws, which leaves whatever the
// task was to finish (a download's state, a running entry) as it was for good; these log it and
// let the task's owner put its state right.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "core/async/asio.hpp"
#include "proto/error.hpp"

namespace orvane::core {

// The text of a caught exception: its `what()`, else "unknown exception".
std::string exception_text(const std::exception_ptr& error);

// The error a task that threw ends its work with: an internal one, with the exception's text.
proto::EngineError internal_error(const std::string& text);
// The same for the exception being handled.
inline proto::EngineError caught_internal_error() { return internal_error(exception_text(std::current_exception())); }

// Logs the exception `task` let out; `cleanup_failed` when the owner's clean-up threw in turn.
void log_task_failure(std::string_view task, const std::string& text, bool cleanup_failed = false);

// For tasks whose owner has nothing to put right.
struct NoTaskCleanup {
  void operator()(const std::string&) const {}
};

// Starts `task` on `where` (an executor or an execution context) with nobody awaiting it. When it
// ends by an exception, that is logged under `name` and `on_failure(text)` runs on the executor.
template <class Where, class OnFailure = NoTaskCleanup>
void spawn_detached(Where&& where, boost::asio::awaitable<void> task, std::string_view name, OnFailure on_failure = {}) {
  boost::asio::co_spawn(std::forward<Where>(where), std::move(task),
                        [name = std::string(name), on_failure = std::move(on_failure)](std::exception_ptr error) mutable {
                          if (!error) return;
                          const std::string text = exception_text(error);
                          log_task_failure(name, text);
                          // Thrown out of a completion handler it would end the io_context's run.
                          try {
                            on_failure(text);
                          } catch (...) {
                            log_task_failure(name, exception_text(std::current_exception()), true);
                          }
                        });
}

}  // namespace orvane::core
