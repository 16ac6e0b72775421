#pragma once
// Starting tasks: the one place that hands a task to asio's `detached`. That drops what a task
// throws, which leaves whatever the task was to finish (a download's state, a running entry) as
// it was for good; `spawn_detached` logs it and lets the task's owner put its state right, and
// `spawn_joined` gives it to whoever awaits the task as an error.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "async/asio.hpp"
#include "async/cancel.hpp"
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

namespace detail {

template <class T>
struct JoinState {
  std::optional<T> value;
  CancellationToken ended;
};

template <class T>
boost::asio::awaitable<void> run_joined(std::shared_ptr<JoinState<T>> state, boost::asio::awaitable<T> task) {
  try {
    state->value.emplace(co_await std::move(task));
  } catch (...) {
    state->value.emplace(std::unexpected(caught_internal_error()));
  }
  state->ended.cancel();
}

template <class T>
boost::asio::awaitable<T> join_state(std::shared_ptr<JoinState<T>> state) {
  co_await wait_cancelled(state->ended);
  co_return std::move(*state->value);
}

}  // namespace detail

// A task started now and awaited later; meanwhile its starter may do other work until `ended()`
// fires (a progress loop sleeping until then). `T` is a result type: a task that throws gives
// `std::unexpected(internal error)`, so the join never throws.
template <class T>
class Joined {
 public:
  explicit Joined(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  // Fires once the task has ended.
  const CancellationToken& ended() const { return state_->ended; }
  // The task's result, once it has ended; once only.
  boost::asio::awaitable<T> join() const { return detail::join_state(state_); }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts `task` on `ex` at once. Its arguments must be owned by its frame (by value), since the
// starter goes on before the task ends.
template <class T>
Joined<T> spawn_joined(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>();
  spawn_detached(ex, detail::run_joined(state, std::move(task)), "joined task");
  return Joined<T>(std::move(state));
}

}  // namespace orvane::core
