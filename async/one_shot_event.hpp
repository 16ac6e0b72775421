#pragma once
// A one-shot wake-up that one coroutine awaits and any thread fires.

#include <chrono>
#include <memory>
#include <mutex>

#include "async/asio.hpp"

namespace orvane::core::detail {

// The wait is a steady_timer, so a parked coroutine counts as work for its
// io_context and a shutdown destroys it instead of leaking the frame. asio
// timers are not thread-safe, hence the mutex around every touch.
//
// The timer and its mutex live in a block that every touch holds a share
// of: the wait's completion may resume the coroutine on another thread, and
// the coroutine may destroy the OneShotEvent, before the thread that started the
// wait (or notified it) has let go of the mutex.
class OneShotEvent {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OneShotEvent(const boost::asio::any_io_executor& ex,
                        Clock::time_point deadline = Clock::time_point::max())
      : state_(std::make_shared<State>(ex, deadline)) {}
  OneShotEvent(const OneShotEvent&) = delete;
  OneShotEvent& operator=(const OneShotEvent&) = delete;

  // Ends the wait, or makes the next one end at once.
  void notify() {
    const auto state = state_;
    std::lock_guard lock(state->mu);
    // Moving the expiry cancels a pending wait and makes later waits
    // complete immediately, so a notify before the wait is not lost.
    state->timer.expires_at(Clock::time_point::min());
  }

  // Resumes on the awaiting coroutine's executor when notified or at the
  // deadline.
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ec;  // aborted only means "notified"
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    // Named and moved in: g++ 12 destroys lambda temporaries of a co_await expression twice.
    auto start = [state = state_](auto handler) {
      // The completion may destroy this lambda with the frame holding it before we return.
      const auto held = state;
      std::lock_guard lock(held->mu);
      held->timer.async_wait(std::move(handler));
    };
    co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start), token);
  }

 private:
  struct State {
    State(const boost::asio::any_io_executor& ex, Clock::time_point deadline) : timer(ex, deadline) {}
    std::mutex mu;
    boost::asio::steady_timer timer;
  };

  std::shared_ptr<State> state_;
};

}  // namespace orvane::core::detail
