#pragma once
// A queue any thread pushes to and one coroutine drains. It must outlive a
// pop that is waiting.

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "async/asio.hpp"
#include "async/one_shot_event.hpp"

namespace orvane::core {

template <class T>
class AsyncQueue {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit AsyncQueue(std::size_t capacity = kUnbounded) : capacity_(capacity) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Never blocks: false when closed or, if bounded, full.
  bool push(T value) {
    std::shared_ptr<detail::OneShotEvent> consumer;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
      consumer = std::move(consumer_);
    }
    if (consumer) consumer->notify();
    return true;
  }

  // The oldest item; nullopt once closed and drained. A single consumer:
  // one pop at a time.
  boost::asio::awaitable<std::optional<T>> pop() {
    auto timed = co_await pop_until(detail::OneShotEvent::Clock::time_point::max());
    co_return std::move(timed.item);
  }

  struct Timed {
    std::optional<T> item;
    bool timed_out = false;  // the deadline passed with nothing queued
  };

  // Like pop, but gives up at `deadline`.
  boost::asio::awaitable<Timed> pop_until(detail::OneShotEvent::Clock::time_point deadline) {
    std::shared_ptr<detail::OneShotEvent> wakeup;
    for (;;) {
      std::optional<T> item;
      bool done = false;
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          item.emplace(std::move(items_.front()));
          items_.pop_front();
        } else if (closed_) {
          done = true;
        } else if (wakeup) {
          consumer_ = wakeup;
        }
      }
      if (item || done) co_return Timed{std::move(item), false};
      if (detail::OneShotEvent::Clock::now() >= deadline) co_return Timed{std::nullopt, true};
      if (!wakeup) {
        // Built outside the lock, then the queue is checked again.
        wakeup = std::make_shared<detail::OneShotEvent>(co_await boost::asio::this_coro::executor, deadline);
        continue;
      }
      {
        Parked parked{this, wakeup};
        co_await wakeup->wait();
      }
      wakeup.reset();
    }
  }

  // Wakes the consumer; items already queued are still popped.
  void close() {
    std::shared_ptr<detail::OneShotEvent> consumer;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      consumer = std::move(consumer_);
    }
    if (consumer) consumer->notify();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // Clears the consumer slot however the popping frame ends.
  struct Parked {
    AsyncQueue* queue;
    std::shared_ptr<detail::OneShotEvent> wakeup;
    ~Parked() {
      std::lock_guard lock(queue->mu_);
      if (queue->consumer_ == wakeup) queue->consumer_.reset();
    }
  };

  mutable std::mutex mu_;
  const std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<detail::OneShotEvent> consumer_;  // the parked pop, if any
};

}  // namespace orvane::core
