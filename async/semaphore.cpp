#include "async/semaphore.hpp"

#include <list>
#include <mutex>
#include <vector>

#include "async/one_shot_event.hpp"

namespace orvane::core {

namespace {

struct Waiter {
  explicit Waiter(const boost::asio::any_io_executor& ex) : wakeup(ex) {}
  detail::OneShotEvent wakeup;
  bool granted = false;  // a permit was handed over; guarded by State::mu
};

using Woken = std::vector<std::shared_ptr<Waiter>>;

void wake(const Woken& woken) {
  for (const auto& w : woken) w->wakeup.notify();
}

}  // namespace

struct AsyncSemaphore::State {
  explicit State(std::size_t n) : permits(n) {}

  // Hands free permits to waiters in order. Permits go to a waiter directly
  // rather than back to the pool, so nobody overtakes a woken waiter.
  void grant(Woken& woken) {
    while (!waiters.empty() && in_use < permits) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      w->granted = true;
      ++in_use;
      woken.push_back(std::move(w));
    }
  }

  void release_one() {
    Woken woken;
    {
      std::lock_guard lock(mu);
      --in_use;
      grant(woken);
    }
    wake(woken);
  }

  std::mutex mu;
  std::size_t permits;
  std::size_t in_use = 0;
  std::list<std::shared_ptr<Waiter>> waiters;
};

// Leaves the queue however the acquiring frame ends, also when a shutdown
// destroys it mid-wait: a queued waiter is removed, a permit granted but
// never taken goes back.
struct AsyncSemaphore::QueueSlot {
  std::shared_ptr<State> state;
  std::shared_ptr<Waiter> waiter;
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  bool taken = false;

  ~QueueSlot() {
    bool give_back = false;
    {
      std::lock_guard lock(state->mu);
      if (!waiter->granted) {
        state->waiters.erase(pos);
      } else {
        give_back = !taken;
      }
    }
    if (give_back) state->release_one();
  }
};

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() noexcept {
  if (auto s = std::move(state_)) s->release_one();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<State>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() = default;

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire(
    CancellationToken token) {
  if (token.is_cancelled()) co_return Permit();
  if (auto p = try_acquire()) co_return p;

  auto state = state_;
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  bool freed_meanwhile = false;
  {
    std::lock_guard lock(state->mu);
    freed_meanwhile = state->waiters.empty() && state->in_use < state->permits;
    if (freed_meanwhile) {
      ++state->in_use;
    } else {
      pos = state->waiters.insert(state->waiters.end(), waiter);
    }
  }
  if (freed_meanwhile) co_return Permit(state);

  QueueSlot slot{state, waiter, pos};
  auto reg = token.on_cancel([waiter] { waiter->wakeup.notify(); });
  co_await waiter->wakeup.wait();
  // With the token live only a grant wakes us; once it is cancelled, the
  // slot gives back a grant that raced with the cancel.
  if (token.is_cancelled()) co_return Permit();
  slot.taken = true;
  co_return Permit(state);
}

AsyncSemaphore::Permit AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (!state_->waiters.empty() || state_->in_use >= state_->permits) return Permit();
  ++state_->in_use;
  return Permit(state_);
}

void AsyncSemaphore::set_permits(std::size_t permits) {
  Woken woken;
  {
    std::lock_guard lock(state_->mu);
    state_->permits = permits;
    state_->grant(woken);
  }
  wake(woken);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->permits > state_->in_use ? state_->permits - state_->in_use : 0;
}

}  // namespace orvane::core
