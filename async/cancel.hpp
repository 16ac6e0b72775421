#pragma once
// Cooperative cancellation: asio 1.18 has no cancellation slots, so every
// wait that must stop early takes one of these tokens.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "async/asio.hpp"

namespace orvane::core {

namespace detail {
struct CancelState;
}

// Keeps a cancel hook registered; move-only. Destroying it unregisters the
// hook, and if cancel() is running the hook on another thread right now,
// waits for it to return, so a hook may safely touch what outlives the
// registration (for example frame locals declared before it).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Unregisters now.
  void reset() noexcept;

 private:
  friend class CancellationToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

// A shared handle: copies see and trigger the same cancellation.
class CancellationToken {
 public:
  CancellationToken();

  // Idempotent. Runs the registered hooks once each, in registration order,
  // on the calling thread and outside the token's lock. Hooks must be short
  // and must not throw.
  void cancel() const noexcept;
  bool is_cancelled() const noexcept;

  // A token cancelled with this one that can also be cancelled alone.
  CancellationToken child() const;

  // Runs `hook` when the token is cancelled, or at once (before returning) if
  // it already is; the registration returned is then empty.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> hook) const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// Completes once `token` is cancelled.
boost::asio::awaitable<void> wait_cancelled(CancellationToken token);

// Waits `duration` unless `token` is cancelled first. True when the time
// passed with the token still live, false when it was cancelled.
boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration,
                                       CancellationToken token);

}  // namespace orvane::core
