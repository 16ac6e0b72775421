#pragma once
// One sender, many receivers, each with its own cursor into a ring of the
// latest messages. A receiver that falls a whole ring behind skips ahead
// and is told how much it missed; the sender never waits for anyone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "async/one_shot_event.hpp"

namespace orvane::core {

// The receiver's cursor was overwritten; `skipped` messages are gone.
struct Lagged {
  std::uint64_t skipped = 0;
  bool operator==(const Lagged&) const = default;
};

// Nothing more will come: the channel is closed and drained, the receiver
// was destroyed, or the wait's token was cancelled.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;

template <class T>
class BroadcastChannel {
  struct State;

 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        detach();
        state_ = std::move(other.state_);
        cursor_ = std::move(other.cursor_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { detach(); }

    // The next message for this receiver. One recv at a time per receiver;
    // the receiver may be destroyed while it waits (the wait ends Closed).
    // Cancelling `token` ends the wait with Closed and keeps the cursor, so
    // the receiver can be used again.
    boost::asio::awaitable<RecvResult<T>> recv(CancellationToken token = {}) {
      // Copies, not members: the receiver may be destroyed while we wait.
      auto state = state_;
      auto cursor = cursor_;
      std::shared_ptr<detail::OneShotEvent> wakeup;
      for (;;) {
        std::optional<RecvResult<T>> ready;
        {
          std::lock_guard lock(state->mu);
          ready = state->take(*cursor);
          if (!ready && token.is_cancelled()) ready = Closed{};
          if (!ready && wakeup) {
            state->waiting.push_back(wakeup);
            cursor->parked = wakeup;
          }
        }
        if (ready) co_return std::move(*ready);
        if (!wakeup) {
          // Built outside the lock, then the ring is checked again.
          wakeup = std::make_shared<detail::OneShotEvent>(co_await boost::asio::this_coro::executor);
          continue;
        }
        {
          Parked parked{state, cursor};
          auto reg = token.on_cancel([wakeup] { wakeup->notify(); });
          co_await wakeup->wait();
        }
        wakeup.reset();  // one-shot; a fresh one for the next wait
      }
    }

   private:
    friend class BroadcastChannel;

    struct Cursor {
      std::uint64_t next = 0;  // sequence number of the next message to read
      bool detached = false;
      std::shared_ptr<detail::OneShotEvent> parked;
    };

    // Takes a parked recv off the waiting list however its frame ends.
    struct Parked {
      std::shared_ptr<State> state;
      std::shared_ptr<Cursor> cursor;
      ~Parked() {
        std::lock_guard lock(state->mu);
        state->unpark(*cursor);
      }
    };

    Receiver(std::shared_ptr<State> state, std::shared_ptr<Cursor> cursor)
        : state_(std::move(state)), cursor_(std::move(cursor)) {}

    void detach() noexcept {
      if (!state_) return;
      std::shared_ptr<detail::OneShotEvent> woken;
      {
        std::lock_guard lock(state_->mu);
        cursor_->detached = true;
        woken = state_->unpark(*cursor_);
        if (--state_->receivers == 0) state_->drop_all();
      }
      if (woken) woken->notify();
      state_.reset();
      cursor_.reset();
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<Cursor> cursor_;
  };

  explicit BroadcastChannel(std::size_t capacity = kDefaultCapacity)
      : state_(std::make_shared<State>(std::max<std::size_t>(capacity, 1))) {}
  BroadcastChannel(const BroadcastChannel&) = delete;
  BroadcastChannel& operator=(const BroadcastChannel&) = delete;
  // Nobody can send any more, so receivers drain and then see Closed.
  ~BroadcastChannel() { close(); }

  // Never blocks. Dropped when nobody is subscribed or after close().
  void send(T message) {
    std::vector<std::shared_ptr<detail::OneShotEvent>> woken;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed || state_->receivers == 0) return;
      state_->ring.push_back(std::move(message));
      if (state_->ring.size() > state_->capacity) {
        state_->ring.pop_front();
        ++state_->first;
      }
      woken.swap(state_->waiting);
    }
    for (const auto& w : woken) w->notify();
  }

  // Sees messages sent from now on.
  Receiver subscribe() {
    auto cursor = std::make_shared<typename Receiver::Cursor>();
    std::lock_guard lock(state_->mu);
    cursor->next = state_->end();
    ++state_->receivers;
    return Receiver(state_, std::move(cursor));
  }

  void close() {
    std::vector<std::shared_ptr<detail::OneShotEvent>> woken;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      woken.swap(state_->waiting);
    }
    for (const auto& w : woken) w->notify();
  }

 private:
  using Cursor = typename Receiver::Cursor;

  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}

    std::uint64_t end() const { return first + ring.size(); }

    // The cursor's next result if there is one; under mu.
    std::optional<RecvResult<T>> take(Cursor& c) {
      if (c.detached) return Closed{};
      if (c.next < first) {
        Lagged lag{first - c.next};
        c.next = first;
        return lag;
      }
      if (c.next < end()) {
        RecvResult<T> r(std::in_place_index<0>, ring[c.next - first]);
        ++c.next;
        return r;
      }
      if (closed) return Closed{};
      return std::nullopt;
    }

    // Under mu; returns the wakeup the cursor was parked on, if any.
    std::shared_ptr<detail::OneShotEvent> unpark(Cursor& c) {
      auto w = std::move(c.parked);
      if (w) std::erase(waiting, w);
      return w;
    }

    // The last receiver left: hold no messages for nobody.
    void drop_all() {
      first = end();
      ring.clear();
    }

    std::mutex mu;
    const std::size_t capacity;
    std::deque<T> ring;
    std::uint64_t first = 0;  // sequence number of ring.front()
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::shared_ptr<detail::OneShotEvent>> waiting;
  };

  std::shared_ptr<State> state_;
};

}  // namespace orvane::core
