#include "async/cancel.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "async/one_shot_event.hpp"

namespace orvane::core {

namespace detail {

struct CancelState {
  std::mutex mu;
  std::condition_variable hook_done;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> hooks;  // ordered by registration
  std::uint64_t running = 0;  // id of the hook cancel() is running, 0 for none
  std::thread::id runner;
  CancelRegistration parent;  // a child's hook on its parent
};

namespace {

void cancel_state(CancelState& s) noexcept {
  {
    std::lock_guard lock(s.mu);
    if (s.cancelled.load(std::memory_order_relaxed)) return;
    s.cancelled.store(true, std::memory_order_release);
  }
  // One hook at a time, so a hook may register, unregister or cancel
  // without deadlocking on this token.
  for (;;) {
    std::function<void()> hook;
    {
      std::lock_guard lock(s.mu);
      if (s.hooks.empty()) break;
      auto first = s.hooks.begin();
      s.running = first->first;
      s.runner = std::this_thread::get_id();
      hook = std::move(first->second);
      s.hooks.erase(first);
    }
    hook();
    hook = nullptr;  // its captures go before an unregistering thread goes on
    {
      std::lock_guard lock(s.mu);
      s.running = 0;
    }
    s.hook_done.notify_all();
  }
}

void unregister(CancelState& s, std::uint64_t id) noexcept {
  std::unique_lock lock(s.mu);
  if (s.hooks.erase(id) != 0) return;
  // A hook that unregisters itself must not wait for itself.
  if (s.running == id && s.runner != std::this_thread::get_id()) {
    s.hook_done.wait(lock, [&] { return s.running != id; });
  }
}

}  // namespace
}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() noexcept {
  if (state_) detail::unregister(*state_, id_);
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancellationToken::cancel() const noexcept {
  // A share of our own: a hook may wake a coroutine that destroys this token before we return.
  const auto state = state_;
  detail::cancel_state(*state);
}

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  // Weak, so a parent that lives long does not keep its children alive.
  std::weak_ptr<detail::CancelState> weak = c.state_;
  auto link = on_cancel([weak] {
    if (auto s = weak.lock()) detail::cancel_state(*s);
  });
  std::lock_guard lock(c.state_->mu);
  c.state_->parent = std::move(link);
  return c;
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> hook) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      auto id = state_->next_id++;
      state_->hooks.emplace(id, std::move(hook));
      return CancelRegistration(state_, id);
    }
  }
  hook();
  return {};
}

boost::asio::awaitable<void> wait_cancelled(CancellationToken token) {
  if (token.is_cancelled()) co_return;
  detail::OneShotEvent wakeup(co_await boost::asio::this_coro::executor);
  auto reg = token.on_cancel([&wakeup] { wakeup.notify(); });
  co_await wakeup.wait();
}

boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration,
                                       CancellationToken token) {
  using Clock = std::chrono::steady_clock;
  if (token.is_cancelled()) co_return false;
  auto now = Clock::now();
  // A "forever" duration must not overflow the deadline into the past.
  auto deadline = duration >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                             : now + duration;
  detail::OneShotEvent wakeup(co_await boost::asio::this_coro::executor, deadline);
  auto reg = token.on_cancel([&wakeup] { wakeup.notify(); });
  co_await wakeup.wait();
  co_return !token.is_cancelled();
}

}  // namespace orvane::core
