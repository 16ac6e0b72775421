/*
 * Parks coroutines on one-shot events and wakes them when shared state changes. A condition wait
 * is a loop that parks a fresh event, checks, sleeps and unparks, so a wake-up is only a hint to
 * check again. The work count builds on that loop, while the auto-reset signal keeps one waiter or
 * one stored notification.
 */
#include "async/waiters.hpp"

#include <algorithm>

namespace orvane::core {

// ---- ConditionWaiters ----

void ConditionWaiters::notify_all() {
  std::vector<std::weak_ptr<typename Wake::element_type>> woken;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the list, so each event is notified once at most from here; a waiter that
    // goes on waiting parks a new one.
    woken.swap(parked_);
  }
  for (const auto& parked : woken) {
    if (auto wake = parked.lock()) wake->notify();
  }
}

void ConditionWaiters::park(const Wake& wake) {
  std::lock_guard lock(mutex_);
  parked_.push_back(wake);
}

void ConditionWaiters::unpark(const Wake& wake) {
  std::lock_guard lock(mutex_);
  std::erase_if(parked_, [&](const auto& parked) {
    const auto held = parked.lock();
    return !held || held == wake;
  });
}

boost::asio::awaitable<bool> ConditionWaiters::wait_until(std::function<bool()> holds, Timers& timers,
                                                          Timers::Clock::time_point deadline, CancellationToken token) {
  const auto executor = co_await boost::asio::this_coro::executor;
  while (!token.is_cancelled() && timers.now() < deadline) {
    // Parked before the check: a change right after it still wakes this wait.
    auto wake = timers.wakeup_at(executor, deadline);
    park(wake);
    if (holds()) {
      unpark(wake);
      co_return true;
    }
    {
      auto reg = token.on_cancel([wake] { wake->notify(); });
      co_await wake->wait();
    }
    unpark(wake);
  }
  // Checked a last time, as the condition may have come true just when time ran out.
  co_return holds();
}

// ---- WorkCount ----

void WorkCount::done() {
  // `fetch_sub` returns the value before the subtraction, so 1 means this call reached zero.
  if (count_.fetch_sub(1) == 1) waiters_.notify_all();
}

boost::asio::awaitable<bool> WorkCount::wait_zero(Timers& timers, Timers::Clock::time_point deadline,
                                                  CancellationToken token) {
  co_return co_await waiters_.wait_until([this] { return count_.load() == 0; }, timers, deadline, std::move(token));
}

// ---- AutoResetSignal ----

void AutoResetSignal::notify() {
  ConditionWaiters::Wake waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiter_) {
      // Moving it out leaves `waiter_` empty, so a second notification before the waiter parks
      // again is stored.
      waiter = std::move(waiter_);
    } else {
      stored_ = true;
    }
  }
  if (waiter) waiter->notify();
}

boost::asio::awaitable<void> AutoResetSignal::wait(Timers& timers, Timers::Clock::time_point deadline,
                                                   CancellationToken token) {
  auto wakeup = timers.wakeup_at(co_await boost::asio::this_coro::executor, deadline);
  {
    std::lock_guard lock(mutex_);
    if (stored_) {
      stored_ = false;
      co_return;
    }
    waiter_ = wakeup;
  }
  {
    auto reg = token.on_cancel([wakeup] { wakeup->notify(); });
    co_await wakeup->wait();
  }
  std::lock_guard lock(mutex_);
  // Still set after a deadline or cancellation; left there, it would swallow the next
  // notification.
  if (waiter_ == wakeup) waiter_.reset();
}

}  // namespace orvane::core
