#pragma once
// A counting semaphore for coroutines: strict FIFO handoff, cancellable
// waits and a permit count that can change while permits are out.

#include <cstddef>
#include <memory>

#include "async/asio.hpp"
#include "async/cancel.hpp"

namespace orvane::core {

class AsyncSemaphore {
  struct State;
  struct QueueSlot;

 public:
  // One permit while it lives; empty when an acquire failed or after
  // release(). Safe to outlive the semaphore.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    explicit operator bool() const noexcept { return state_ != nullptr; }
    void release() noexcept;

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore();

  // Waits its turn behind earlier waiters. An empty permit when `token` is
  // cancelled before the permit is in hand, also if it already was.
  boost::asio::awaitable<Permit> acquire(CancellationToken token);

  // A permit only if one is free and nobody is waiting for it.
  Permit try_acquire();

  // Growing hands the new permits to waiters at once; shrinking below the
  // permits in use takes effect as they come back.
  void set_permits(std::size_t permits);

  std::size_t available() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane::core
