#pragma once
// A one-shot wake-up that one coroutine awaits and any thread fires.

#include <chrono>
#include <mutex>

#include "core/async/asio.hpp"

// g++ 12 pairs asio's frame operator delete with the ::operator new it
// inlines and warns falsely on coroutines defined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::core::detail {

// The wait is a steady_timer, so a parked coroutine counts as work for its
// io_context and a shutdown destroys it instead of leaking the frame. asio
// timers are not thread-safe, hence the mutex around every touch.
class Wakeup {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Wakeup(const boost::asio::any_io_executor& ex,
                  Clock::time_point deadline = Clock::time_point::max())
      : timer_(ex, deadline) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Ends the wait, or makes the next one end at once.
  void notify() {
    std::lock_guard lock(mu_);
    // Moving the expiry cancels a pending wait and makes later waits
    // complete immediately, so a notify before the wait is not lost.
    timer_.expires_at(Clock::time_point::min());
  }

  // Resumes on the awaiting coroutine's executor when notified or at the
  // deadline.
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ec;  // aborted only means "notified"
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mu_);
          timer_.async_wait(std::move(handler));
        },
        token);
  }

 private:
  std::mutex mu_;
  boost::asio::steady_timer timer_;
};

}  // namespace orvane::core::detail

#pragma GCC diagnostic pop
