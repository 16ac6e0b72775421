/*
 * Checks cancellation tokens, sleeps, wake-up events, broadcast channels, semaphores, queues,
 * blocking pools and task spawning on Boost.Asio coroutines. In the deterministic tests the test
 * thread runs the io_context itself: a coroutine is spawned, `settle` drives it until it parks, a
 * send, release or cancel follows, and a second `settle` shows whether it resumed. `now` covers
 * operations that must finish without parking. Race tests use ThreadedLoop and block on futures
 * instead. Shutdown tests destroy an io_context with coroutines still parked, then use the token,
 * channel, semaphore or queue again to show that nothing refers to the dead frames.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "async/blocking.hpp"
#include "async/broadcast.hpp"
#include "async/cancel.hpp"
#include "async/queue.hpp"
#include "async/semaphore.hpp"
#include "async/spawn.hpp"

namespace orvane::core {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must live in the
// namespace of the types they print, not in the anonymous one below.
void PrintTo(const Lagged& l, std::ostream* os) { *os << "Lagged{" << l.skipped << "}"; }
void PrintTo(const Closed&, std::ostream* os) { *os << "Closed"; }

}  // namespace orvane::core

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace orvane::core;
using namespace std::chrono_literals;

// Far longer than a test runs, so a sleep of this length that ends was ended by cancellation.
constexpr auto kForever = 24h;

// A zero timeout asks without blocking, and leaves the result in the future for a later get().
template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

// Takes a callable, which co_spawn keeps alive for as long as the coroutine runs, so lambda
// captures stay valid. An exception from the coroutine comes out of the future's get().
template <class Executor, class F>
auto spawn(Executor&& ex, F&& f) {
  return asio::co_spawn(std::forward<Executor>(ex), std::forward<F>(f), asio::use_future);
}

// For an awaitable that has already been created. Whatever it holds by reference, such as the
// receiver given to `read_n`, must outlive the coroutine.
template <class T>
std::future<T> spawn_awaitable(asio::io_context& ctx, awaitable<T> a) {
  return asio::co_spawn(ctx, std::move(a), asio::use_future);
}

// Runs everything that can run now, up to the point where coroutines park.
void settle(asio::io_context& ctx) {
  // A context that has run out of work is stopped, and poll() on a stopped context returns at
  // once, so it has to be restarted before each use.
  ctx.restart();
  ctx.poll();
}

// Runs `a` on a single-threaded context; it must finish without parking.
template <class T>
T now(asio::io_context& ctx, awaitable<T> a) {
  auto f = spawn_awaitable(ctx, std::move(a));
  settle(ctx);
  // With no other thread running the context, get() would block for good here; throwing turns a
  // hang into a test failure.
  if (!ready(f)) throw std::logic_error("still waiting");
  return f.get();
}

// An io_context run by several threads for the whole test.
class ThreadedLoop {
 public:
  // The work guard keeps run() from returning while nothing is queued, so the threads are still
  // there when the test spawns its first coroutine.
  explicit ThreadedLoop(int threads) : work_(asio::make_work_guard(ctx)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx.run(); });
  }
  ~ThreadedLoop() { stop(); }

  // For a test whose threads post into something it destroys before the loop: asio signals a
  // wake-up after it lets go of the lock, so a thread can still be inside a post whose work is done.
  void stop() {
    // Safe to repeat: a second call, such as the destructor's after an explicit stop, finds no
    // joinable threads.
    work_.reset();
    ctx.stop();  // a failed test may leave a coroutine parked
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Declared before the guard and the threads: the guard is built from it, and it is destroyed
  // after them.
  asio::io_context ctx;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------- tokens

TEST(CancellationToken, RunsEachHookOnceInRegistrationOrder) {
  CancellationToken token;
  std::vector<int> order;
  auto r1 = token.on_cancel([&] { order.push_back(1); });
  auto r2 = token.on_cancel([&] { order.push_back(2); });
  auto r3 = token.on_cancel([&] { order.push_back(3); });
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(order.empty());

  // The second cancel must find nothing left to do: the order vector would otherwise hold more
  // than three entries.
  token.cancel();
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(CancellationToken, CopiesShareOneState) {
  CancellationToken a;
  // Cancelling through the const copy `b` must be seen by `a` and run the hook registered through
  // `a`. A token made separately has a state of its own.
  const CancellationToken b = a;
  bool ran = false;
  auto reg = a.on_cancel([&] { ran = true; });
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(ran);
  EXPECT_FALSE(CancellationToken().is_cancelled());
}

TEST(CancellationToken, HookAddedAfterCancelRunsBeforeOnCancelReturns) {
  CancellationToken token;
  token.cancel();
  bool ran = false;
  // There is no later cancel to run this hook, so on_cancel has to run it itself, on the calling
  // thread.
  auto reg = token.on_cancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

struct RegistrationCase {
  const char* name;
  // Does something with the registration and returns what stays alive
  // until the token is cancelled.
  std::function<CancelRegistration(CancelRegistration)> act;
  // False where the registration was reset, dropped or overwritten before the cancel.
  bool hook_runs;
};

TEST(CancellationToken, RegistrationLifetimeDecidesWhetherTheHookRuns) {
  const std::vector<RegistrationCase> cases = {
      {"kept", [](CancelRegistration r) { return r; }, true},
      {"reset",
       [](CancelRegistration r) {
         r.reset();
         return r;
       },
       false},
      {"dropped", [](CancelRegistration) { return CancelRegistration(); }, false},
      {"moved into another that is kept",
       [](CancelRegistration r) {
         CancelRegistration other(std::move(r));
         return other;
       },
       true},
      {"move-assigned into another that is kept",
       [](CancelRegistration r) {
         CancelRegistration other;
         other = std::move(r);
         return other;
       },
       true},
      {"overwritten with an empty one",
       [](CancelRegistration r) {
         r = CancelRegistration();
         return r;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken token;
    int runs = 0;
    // Whatever `act` returns has to be held in a variable: a discarded registration would be
    // destroyed on this line and take the hook with it before the cancel.
    auto kept = c.act(token.on_cancel([&] { ++runs; }));
    token.cancel();
    EXPECT_EQ(runs, c.hook_runs ? 1 : 0);
  }
}

// Hooks call back into the token that is running them: asking its state, cancelling again, adding
// a hook, and removing both a later hook and their own. A token that held its lock while running
// hooks would deadlock here.
TEST(CancellationToken, HooksMayUseTheirTokenWhileItCancels) {
  CancellationToken token;
  // Optionals, so that a hook can destroy a registration through a captured reference, including
  // one assigned after the hook itself was registered.
  std::optional<CancelRegistration> second, third;
  CancelRegistration inner;
  bool saw_cancelled = false, inner_ran = false, second_ran = false, third_ran = false;

  auto first = token.on_cancel([&] {
    saw_cancelled = token.is_cancelled();
    token.cancel();  // already cancelling: a no-op, not a deadlock
    // The token already counts as cancelled at this point, so the new hook has to run too, not be
    // lost because the cancel is under way.
    inner = token.on_cancel([&] { inner_ran = true; });
    third.reset();  // not run yet, so it never runs
  });
  second = token.on_cancel([&] {
    second_ran = true;
    second.reset();  // unregistering itself must not wait for itself
  });
  third = token.on_cancel([&] { third_ran = true; });

  token.cancel();
  EXPECT_TRUE(saw_cancelled);
  EXPECT_TRUE(inner_ran);
  EXPECT_TRUE(second_ran);
  EXPECT_FALSE(third_ran);
}

// After reset() returns, the owner may destroy what the hook uses, so reset() must block while the
// hook is running on another thread.
TEST(CancellationToken, UnregisteringWaitsForAHookRunningElsewhere) {
  // Repeated because the dropper may be delayed between its count_down and its reset; in such a
  // round the hook can finish first and the wait is not tested.
  for (int round = 0; round < 20; ++round) {
    CancellationToken token;
    std::latch hook_started(1), unregistering(1);
    std::atomic<bool> hook_finished{false};
    auto reg = token.on_cancel([&] {
      hook_started.count_down();
      // Holds the hook open until the dropper is about to unregister, so the two overlap.
      unregistering.wait();
      hook_finished = true;
    });
    std::thread canceller([&] { token.cancel(); });
    hook_started.wait();
    // A plain bool is enough: it is written by the dropper and read after that thread has been
    // joined.
    bool finished_when_unregistered = false;
    std::thread dropper([&] {
      unregistering.count_down();
      reg.reset();
      finished_when_unregistered = hook_finished;
    });
    dropper.join();
    canceller.join();
    EXPECT_TRUE(finished_when_unregistered);
  }
}

TEST(CancellationToken, RacingRegistrationsAndCancelsRunEveryHookOnce) {
  constexpr int kThreads = 4, kHooks = 200;
  for (int round = 0; round < 20; ++round) {
    CancellationToken token;
    // One counter per hook, 800 in a round, so a hook that ran twice cannot hide one that was
    // missed. The outer vector gets its final size here because atomics can be neither copied nor
    // moved.
    std::vector<std::array<std::atomic<int>, kHooks>> runs(kThreads);
    std::vector<std::vector<CancelRegistration>> regs(kThreads);
    // Four registering and two cancelling threads have to arrive before any goes on, which makes
    // the calls overlap. A registration may then come before, during or after the cancel, and its
    // hook must run once in each case.
    std::latch start(kThreads + 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each thread fills its own vector, so no lock is needed, and the registrations outlive
        // the threads.
        for (int h = 0; h < kHooks; ++h) regs[t].push_back(token.on_cancel([&, t, h] { ++runs[t][h]; }));
      });
    }
    for (int c = 0; c < 2; ++c) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        token.cancel();
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      for (int h = 0; h < kHooks; ++h) ASSERT_EQ(runs[t][h].load(), 1) << t << "/" << h;
    }
  }
}

// Cancelling travels down through the generations, but neither up to the parent nor across to a
// sibling.
TEST(CancellationToken, ChildFollowsItsParentButNotTheOtherWay) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  bool sibling_hook = false;
  auto reg = sibling.on_cancel([&] { sibling_hook = true; });
  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(sibling_hook);
  // A child made from a cancelled parent starts out cancelled; there is no later event that could
  // reach it.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, DroppedChildrenDoNotOutliveTheirLinks) {
  CancellationToken parent;
  for (int i = 0; i < 1000; ++i) {
    // Both handles die at the end of each round, so the parent is cancelled with 1000 former
    // children behind it and one live child.
    auto c = parent.child();
    auto cc = c.child();
  }
  auto kept = parent.child();
  parent.cancel();  // must not touch the dropped children
  EXPECT_TRUE(kept.is_cancelled());
}

TEST(CancellationToken, ChildOutlivesItsParentHandle) {
  std::optional<CancellationToken> parent(std::in_place);
  auto child = parent->child();
  // A child must not depend on its parent's handle being alive, and losing the parent does not
  // count as a cancel.
  parent.reset();
  EXPECT_FALSE(child.is_cancelled());
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

// ------------------------------------------------------- sleep and wait

TEST(SleepFor, TrueWhenTheTimePasses) {
  asio::io_context ctx;
  CancellationToken token;
  auto f = spawn_awaitable(ctx, sleep_for(1ms, token));
  // Blocks until the timer has fired and the coroutine is done, unlike `settle`, which would
  // return while the sleep is still pending.
  ctx.run();
  EXPECT_TRUE(f.get());
  token.cancel();  // the hook is gone with the sleep
}

TEST(SleepFor, FalseAtOnceWhenAlreadyCancelled) {
  asio::io_context ctx;
  CancellationToken token;
  token.cancel();
  // `now` throws if the coroutine parks, so this also proves that no timer was waited for.
  EXPECT_FALSE(now(ctx, sleep_for(kForever, token)));
  now(ctx, wait_cancelled(token));
}

TEST(SleepFor, ForeverDurationStillSleeps) {
  asio::io_context ctx;
  CancellationToken token;
  auto f = spawn_awaitable(ctx, sleep_for(std::chrono::steady_clock::duration::max(), token));
  settle(ctx);
  EXPECT_FALSE(ready(f));  // an overflowed deadline would have fired already
  token.cancel();
  settle(ctx);
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get());
}

struct CancelSource {
  const char* name;
  std::function<void(asio::io_context&, CancellationToken&)> cancel;
};

// Both waiters hold a child while the parent is cancelled, so every source also has to pass the
// parent-child link before it can wake them.
TEST(SleepFor, CancelEndsTheWait) {
  const std::vector<CancelSource> sources = {
      {"the loop's thread between runs", [](asio::io_context&, CancellationToken& t) { t.cancel(); }},
      {"another thread",
       [](asio::io_context&, CancellationToken& t) { std::thread([&] { t.cancel(); }).join(); }},
      {"a coroutine on the same loop",
       [](asio::io_context& ctx, CancellationToken& t) {
         // Captures the token by value because this coroutine starts in the next `settle`, after
         // the source function has returned.
         asio::co_spawn(ctx, [t]() -> awaitable<void> {
           t.cancel();
           co_return;
         }, asio::detached);
       }},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    asio::io_context ctx;
    CancellationToken parent;
    auto token = parent.child();
    auto sleeping = spawn_awaitable(ctx, sleep_for(kForever, token));
    auto waiting = spawn_awaitable(ctx, wait_cancelled(token));
    settle(ctx);
    ASSERT_FALSE(ready(sleeping));
    ASSERT_FALSE(ready(waiting));

    source.cancel(ctx, parent);
    settle(ctx);
    ASSERT_TRUE(ready(sleeping));
    EXPECT_FALSE(sleeping.get());
    ASSERT_TRUE(ready(waiting));
    waiting.get();
  }
}

// Cancel hooks run on the thread that cancels, so the sleeper must be posted back to its own
// executor instead of being resumed there. The test thread is the only one running the context,
// and its id proves where the coroutine went on.
TEST(SleepFor, ResumesOnTheCallersStrandWhenCancelledElsewhere) {
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  CancellationToken token;
  auto f = spawn(strand, [&]() -> awaitable<std::pair<bool, std::thread::id>> {
    co_await sleep_for(kForever, token);
    co_return std::pair(strand.running_in_this_thread(), std::this_thread::get_id());
  });
  settle(ctx);
  ASSERT_FALSE(ready(f));
  std::thread([&] { token.cancel(); }).join();
  settle(ctx);
  ASSERT_TRUE(ready(f));
  auto [on_strand, thread] = f.get();
  EXPECT_TRUE(on_strand);
  EXPECT_EQ(thread, std::this_thread::get_id());
}

// Destroying the context destroys both parked frames without resuming them. The token is declared
// outside the block so that it outlives them and can be cancelled afterwards.
TEST(SleepFor, ShutdownWhileAsleepLeavesTheTokenUsable) {
  CancellationToken token;
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, sleep_for(kForever, token), asio::detached);
    asio::co_spawn(ctx, wait_cancelled(token), asio::detached);
    settle(ctx);
  }
  token.cancel();  // the destroyed frames took their hooks with them
  EXPECT_TRUE(token.is_cancelled());
}

TEST(SleepFor, CancellingAParentWakesEverySleeperOnManyThreads) {
  constexpr int kSleepers = 200;
  ThreadedLoop loop(4);
  CancellationToken parent;
  std::vector<std::future<bool>> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    // The child handle is a temporary, so the sleep has to keep the child alive itself. Nothing
    // waits for the sleepers to park: the cancel may reach one before or after its sleep begins,
    // and both must give false.
    sleepers.push_back(spawn_awaitable(loop.ctx, sleep_for(kForever, parent.child())));
  }
  parent.cancel();
  for (auto& s : sleepers) EXPECT_FALSE(s.get());
}

// --------------------------------------------------------------- wakeup

// A waiter frees its wake-up the moment it resumes, which can be on another thread while the thread
// that started the wait, or fired it, is still inside the wake-up. ThreadSanitizer (and now and then
// AddressSanitizer) sees the wake-up touched after its free.
struct FreeOnWakeCase {
  const char* name;
  bool notify_first;  // fired before the wait starts, else from another thread while it waits
};

TEST(OneShotEvent, WaiterMayFreeItAsSoonAsItResumes) {
  constexpr int kRounds = 500;
  const FreeOnWakeCase cases[] = {{"fired before the wait", true}, {"fired while waiting", false}};
  ThreadedLoop loop(4);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (int i = 0; i < kRounds; ++i) {
      // Hands out the address of an event that lives in the coroutine's frame; it is valid only
      // until the coroutine resumes and leaves its body.
      std::promise<detail::OneShotEvent*> parked;
      auto woken = spawn(loop.ctx, [&]() -> awaitable<void> {
        detail::OneShotEvent wakeup(co_await asio::this_coro::executor);
        if (tc.notify_first) wakeup.notify();
        // Set before the wait starts, so in the second case notify() can arrive before, during or
        // after the moment the coroutine parks.
        parked.set_value(&wakeup);
        co_await wakeup.wait();
      });
      detail::OneShotEvent* wakeup = parked.get_future().get();
      if (!tc.notify_first) wakeup->notify();
      // The coroutine captured `parked` by reference, so the round may not end before the
      // coroutine has.
      woken.get();
    }
  }
}

// The cancelling thread works through the tokens while the loop is still starting the waits, so a
// cancel can hit a wait at any stage of its setup. The sleep that follows starts with its token
// already cancelled and must return at once.
TEST(OneShotEvent, WaitsThatEndWhileTheyStartOnManyThreads) {
  constexpr int kRounds = 500;
  ThreadedLoop loop(4);
  std::vector<std::future<void>> waits;
  std::vector<CancellationToken> tokens(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    waits.push_back(spawn(loop.ctx, [token = tokens[i]]() -> awaitable<void> {
      co_await wait_cancelled(token);
      co_await sleep_for(kForever, token);
    }));
  }
  std::thread canceller([&] {
    for (auto& t : tokens) t.cancel();
  });
  canceller.join();
  for (auto& w : waits) w.get();
}

// ------------------------------------------------------------ broadcast

using IntChannel = BroadcastChannel<int>;
using Results = std::vector<RecvResult<int>>;

// With n of zero it returns an empty list without receiving, which the table cases that read
// nothing in between rely on.
awaitable<Results> read_n(IntChannel::Receiver& rx, int n) {
  Results out;
  for (int i = 0; i < n; ++i) out.push_back(co_await rx.recv());
  co_return out;
}

// The closing marker is kept as the last element. The channel has to be closed at some point, or
// this keeps waiting.
awaitable<Results> read_to_close(IntChannel::Receiver& rx) {
  Results out;
  for (;;) {
    out.push_back(co_await rx.recv());
    if (std::holds_alternative<Closed>(out.back())) co_return out;
  }
}

struct LagCase {
  const char* name;
  std::size_t capacity;
  int sent_first;
  // Number of receive results taken between the two bursts; a Lagged result counts as one.
  int read_between;
  int sent_after;
  Results expect;  // everything read, before the final Closed
};

// Reading some first: with capacity 3, 1 and 2 are sent and read, then 3 to 9 are sent. The ring
// keeps 7, 8 and 9, so 3 to 6 are reported as Lagged{4}. In the jump case, 1 to 5 are sent and one
// read gives Lagged{2}, putting the cursor at 3; sending 6 pushes out 3, so the next read reports
// one more lost.
TEST(Broadcast, ReadsSkipsAndCloses) {
  const std::vector<LagCase> cases = {
      {"under capacity", 4, 3, 0, 0, {1, 2, 3}},
      {"exactly capacity", 4, 4, 0, 0, {1, 2, 3, 4}},
      {"overrun skips the oldest", 4, 6, 0, 0, {Lagged{2}, 3, 4, 5, 6}},
      {"ring of one", 1, 3, 0, 0, {Lagged{2}, 3}},
      {"overrun after reading some", 3, 2, 2, 7, {1, 2, Lagged{4}, 7, 8, 9}},
      {"lag counted from the cursor after the jump", 3, 5, 1, 1, {Lagged{2}, Lagged{1}, 4, 5, 6}},
      {"nothing sent", 3, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    IntChannel ch(c.capacity);
    auto rx = ch.subscribe();
    // Numbering runs on through both bursts, so a value shows its place in the whole stream.
    int next = 1;
    for (int i = 0; i < c.sent_first; ++i) ch.send(next++);
    auto got = now(ctx, read_n(rx, c.read_between));
    for (int i = 0; i < c.sent_after; ++i) ch.send(next++);
    ch.close();
    ch.send(next++);  // dropped
    auto rest = now(ctx, read_to_close(rx));
    got.insert(got.end(), rest.begin(), rest.end());

    auto expect = c.expect;
    expect.push_back(Closed{});
    EXPECT_EQ(got, expect);
    // Closed is a lasting state, not a message that is used up by the first read.
    EXPECT_EQ(now(ctx, rx.recv()), RecvResult<int>(Closed{}));
  }
}

// `early` misses 1, and `late` misses 1 and 2: a new receiver gets no backlog. Subscribing after
// the close is allowed and gives Closed at once.
TEST(Broadcast, ReceiverStartsAtTheNextMessage) {
  asio::io_context ctx;
  IntChannel ch(8);
  ch.send(1);  // nobody listens: dropped
  auto early = ch.subscribe();
  ch.send(2);
  auto late = ch.subscribe();
  ch.send(3);
  ch.close();
  EXPECT_EQ(now(ctx, read_to_close(early)), (Results{2, 3, Closed{}}));
  EXPECT_EQ(now(ctx, read_to_close(late)), (Results{3, Closed{}}));
  auto after_close = ch.subscribe();
  EXPECT_EQ(now(ctx, after_close.recv()), RecvResult<int>(Closed{}));
}

TEST(Broadcast, ReceiversKeepTheirOwnCursors) {
  asio::io_context ctx;
  // With room for two messages, the reader that keeps up loses none, while the other finds 1, 2
  // and 3 gone and just 4 and 5 left. One receiver's reading must not move or free anything for
  // the other.
  IntChannel ch(2);
  auto fast = ch.subscribe();
  auto slow = ch.subscribe();
  Results fast_got;
  for (int i = 1; i <= 5; ++i) {
    ch.send(i);
    fast_got.push_back(now(ctx, fast.recv()));
  }
  EXPECT_EQ(fast_got, (Results{1, 2, 3, 4, 5}));
  EXPECT_EQ(now(ctx, read_n(slow, 3)), (Results{Lagged{3}, 4, 5}));
}

// The cursor travels with the move. `third` subscribed after 1 and 2 were sent, yet once it has
// taken over the place of `second` it reads all three messages.
TEST(Broadcast, MovedReceiverKeepsItsPlace) {
  asio::io_context ctx;
  IntChannel ch(8);
  std::optional<IntChannel::Receiver> first(ch.subscribe());
  ch.send(1);
  IntChannel::Receiver second = std::move(*first);
  first.reset();  // a moved-from receiver must not count as leaving
  ch.send(2);
  auto third = ch.subscribe();
  third = std::move(second);  // the old `third` leaves, `second`'s place moves in
  ch.send(3);
  EXPECT_EQ(now(ctx, read_n(third, 3)), (Results{1, 2, 3}));
}

TEST(Broadcast, LastReceiverLeavingFreesTheMessages) {
  BroadcastChannel<std::shared_ptr<int>> ch(8);
  auto payload = std::make_shared<int>(7);
  std::weak_ptr<int> watch = payload;
  {
    auto rx = ch.subscribe();
    // Moving the pointer in makes the channel its sole owner, so the weak pointer expires at the
    // moment the channel lets the message go.
    ch.send(std::move(payload));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  auto unheard = std::make_shared<int>(8);
  watch = unheard;
  ch.send(std::move(unheard));  // nobody listens: not kept either
  EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, ParkedReceiverWakesOnSendAndOnClose) {
  asio::io_context ctx;
  IntChannel ch(8);
  auto rx = ch.subscribe();
  auto f = spawn_awaitable(ctx, rx.recv());
  settle(ctx);
  ASSERT_FALSE(ready(f));
  ch.send(7);
  settle(ctx);
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), RecvResult<int>(7));

  // The first message has been consumed, so this receive parks again and can be woken only by the
  // close.
  auto g = spawn_awaitable(ctx, rx.recv());
  settle(ctx);
  ASSERT_FALSE(ready(g));
  ch.close();
  settle(ctx);
  ASSERT_TRUE(ready(g));
  EXPECT_EQ(g.get(), RecvResult<int>(Closed{}));
}

TEST(Broadcast, DestroyingTheChannelClosesIt) {
  asio::io_context ctx;
  std::optional<IntChannel> ch(std::in_place, 8);
  auto rx = ch->subscribe();
  auto parked_rx = ch->subscribe();
  ch->send(1);
  // Takes the message first so that the next receive on this receiver parks; `rx` keeps it unread
  // to show that a backlog survives the channel.
  EXPECT_EQ(now(ctx, parked_rx.recv()), RecvResult<int>(1));
  auto parked = spawn_awaitable(ctx, parked_rx.recv());
  settle(ctx);
  ASSERT_FALSE(ready(parked));

  // Receivers must stay usable once the channel object is gone: the parked one is woken with
  // Closed, and the other still reads its message before Closed.
  ch.reset();
  settle(ctx);
  ASSERT_TRUE(ready(parked));
  EXPECT_EQ(parked.get(), RecvResult<int>(Closed{}));
  EXPECT_EQ(now(ctx, read_to_close(rx)), (Results{1, Closed{}}));
}

TEST(Broadcast, DestroyingAReceiverEndsItsParkedRecv) {
  asio::io_context ctx;
  IntChannel ch(8);
  std::optional<IntChannel::Receiver> rx(ch.subscribe());
  auto f = spawn_awaitable(ctx, rx->recv());
  settle(ctx);
  ASSERT_FALSE(ready(f));
  // Destroyed on another thread while its receive is parked on this loop. The receive ends with
  // Closed although the channel itself stays open.
  std::thread([&] { rx.reset(); }).join();
  settle(ctx);
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), RecvResult<int>(Closed{}));
  ch.send(1);  // the channel has no receiver left to wake
}

TEST(Broadcast, CancelledRecvEndsWithClosedAndKeepsTheCursor) {
  asio::io_context ctx;
  IntChannel ch(8);
  auto rx = ch.subscribe();
  CancellationToken token;
  auto f = spawn_awaitable(ctx, rx.recv(token));
  settle(ctx);
  ASSERT_FALSE(ready(f));
  token.cancel();
  settle(ctx);
  ASSERT_TRUE(ready(f));
  // A cancelled receive also reports Closed, so a caller with a token cannot tell from the result
  // alone whether the channel has ended.
  EXPECT_EQ(f.get(), RecvResult<int>(Closed{}));

  ch.send(5);
  EXPECT_EQ(now(ctx, rx.recv()), RecvResult<int>(5));
  ch.send(6);
  EXPECT_EQ(now(ctx, rx.recv(token)), RecvResult<int>(6));  // a message beats the cancel
}

TEST(Broadcast, ShutdownWhileParkedLeavesTheChannelUsable) {
  IntChannel ch(8);
  auto rx = ch.subscribe();
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, rx.recv(), asio::detached);
    settle(ctx);
  }
  ch.send(1);  // must not wake the destroyed frame's timer
  asio::io_context ctx;
  // The abandoned receive consumed nothing: the message sent after the shutdown is still the next
  // one for this receiver.
  EXPECT_EQ(now(ctx, rx.recv()), RecvResult<int>(1));
}

// What one reader saw, added up so that the test thread can check it after the reader has
// finished.
struct Tally {
  std::vector<int> values;
  std::uint64_t skipped = 0;
  bool closed = false;
};

// Takes the receiver by value, so the coroutine owns it and it leaves the channel when the
// coroutine ends. The default of -1 matches no size, so such a reader goes on until Closed.
awaitable<Tally> tally(IntChannel::Receiver rx, int quit_after = -1) {
  Tally t;
  for (;;) {
    auto r = co_await rx.recv();
    if (auto* v = std::get_if<int>(&r)) {
      t.values.push_back(*v);
      if (static_cast<int>(t.values.size()) == quit_after) co_return t;  // drops rx mid-stream
    } else if (auto* l = std::get_if<Lagged>(&r)) {
      t.skipped += l->skipped;
    } else {
      t.closed = true;
      co_return t;
    }
  }
}

TEST(Broadcast, EveryReceiverSeesEveryMessageInOrderAcrossThreads) {
  constexpr int kMessages = 20000, kReceivers = 6;
  ThreadedLoop loop(4);
  // Room for every message, so even a reader that has not started yet cannot lag, and a skipped
  // count above zero is an error.
  IntChannel ch(kMessages);
  std::vector<std::future<Tally>> tallies;
  // subscribe() runs here on the test thread, before the sender starts, so each cursor stands
  // before the first message no matter when its coroutine gets going.
  for (int i = 0; i < kReceivers; ++i) tallies.push_back(spawn_awaitable(loop.ctx, tally(ch.subscribe())));
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) ch.send(i);
    ch.close();
  });
  sender.join();
  for (auto& f : tallies) {
    auto t = f.get();
    EXPECT_TRUE(t.closed);
    EXPECT_EQ(t.skipped, 0u);
    ASSERT_EQ(t.values.size(), static_cast<std::size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(t.values[i], i);
  }
}

TEST(Broadcast, LaggingAndLeavingReceiversAcrossThreads) {
  constexpr int kMessages = 20000, kReceivers = 8;
  ThreadedLoop loop(4);
  // Sixteen slots against 20000 messages make lagging likely, while half of the readers leave
  // after 50 to 120 values, so receivers drop out during sends.
  IntChannel ch(16);
  std::vector<std::future<Tally>> stayers, leavers;
  for (int i = 0; i < kReceivers; ++i) {
    stayers.push_back(spawn_awaitable(loop.ctx, tally(ch.subscribe())));
    leavers.push_back(spawn_awaitable(loop.ctx, tally(ch.subscribe(), 50 + i * 10)));
  }
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) ch.send(i);
    ch.close();
  });
  sender.join();
  for (auto& f : stayers) {
    auto t = f.get();
    EXPECT_TRUE(t.closed);
    ASSERT_FALSE(t.values.empty());
    for (std::size_t i = 1; i < t.values.size(); ++i) ASSERT_LT(t.values[i - 1], t.values[i]);
    // Each message was either delivered or counted as skipped, so the two add up to everything
    // sent however the threads were scheduled.
    EXPECT_EQ(t.values.size() + t.skipped, static_cast<std::size_t>(kMessages));
    EXPECT_EQ(t.values.back(), kMessages - 1);  // the newest is never skipped
  }
  // A leaver that lags too much to reach its count still ends when the channel closes, so get()
  // returns either way.
  for (auto& f : leavers) f.get();
}

// ------------------------------------------------------------ semaphore

TEST(Semaphore, PermitsComeBackExactlyOnce) {
  AsyncSemaphore sem(2);
  auto p1 = sem.try_acquire();
  auto p2 = sem.try_acquire();
  EXPECT_TRUE(p1);
  EXPECT_TRUE(p2);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);

  // Assigning an empty permit gives back the one that was held.
  p1 = AsyncSemaphore::Permit();
  EXPECT_FALSE(p1);
  EXPECT_EQ(sem.available(), 1u);
  {
    auto moved = std::move(p2);
    EXPECT_FALSE(p2);
    EXPECT_EQ(sem.available(), 1u);
    auto again = sem.try_acquire();
    // `again` took the last free permit, leaving 0 available; overwriting `moved` returns its old
    // permit, which makes 1. Leaving the block returns the other, which makes 2.
    moved = std::move(again);  // the overwritten permit goes back
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 2u);
  auto p3 = sem.try_acquire();
  p3.release();
  // The second release must do nothing, or the count would rise to 3.
  p3.release();
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, WaitersGetPermitsInArrivalOrder) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  CancellationToken token;
  auto held = sem.try_acquire();
  std::vector<int> order;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(spawn(ctx, [&, i]() -> awaitable<void> {
      // The permit is returned when each coroutine ends, which grants it to the next waiter, so
      // the single release below lets all four run in one `settle`.
      auto p = co_await sem.acquire(token);
      if (p) order.push_back(i);
    }));
    settle(ctx);  // fixes the arrival order
  }
  EXPECT_TRUE(order.empty());
  held.release();
  settle(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, WokenWaiterCannotBeOvertaken) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  auto waiter = spawn_awaitable(ctx, sem.acquire(CancellationToken()));
  settle(ctx);
  held.release();  // handed over; the waiter has not run yet
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);
  settle(ctx);
  ASSERT_TRUE(ready(waiter));
  // The permit comes out as a temporary and is released at the end of this statement, which is why
  // one is available on the next line.
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, AlreadyCancelledTokenGetsNothing) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  CancellationToken token;
  token.cancel();
  // The cancel wins even though a permit is free, unlike the broadcast receive, where a waiting
  // message wins.
  EXPECT_FALSE(now(ctx, sem.acquire(token)));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CancelledWaiterLeavesTheQueue) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  CancellationToken token_a, token_b;
  auto held = sem.try_acquire();
  auto a = spawn_awaitable(ctx, sem.acquire(token_a));
  // Queues a before b, so the permit released later would go to a if its cancelled entry were
  // still in the queue.
  settle(ctx);
  auto b = spawn_awaitable(ctx, sem.acquire(token_b));
  settle(ctx);

  std::thread([&] { token_a.cancel(); }).join();
  settle(ctx);
  ASSERT_TRUE(ready(a));
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(ready(b));

  held.release();  // goes to b, not to the departed a
  settle(ctx);
  ASSERT_TRUE(ready(b));
  auto pb = b.get();
  EXPECT_TRUE(pb);
  pb.release();
  EXPECT_EQ(sem.available(), 1u);
}

// Here the permit is already assigned when the cancel comes. The waiter must report failure and
// also put the permit back, or the semaphore would stay at zero for good.
TEST(Semaphore, CancelRacingAGrantGivesThePermitBack) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  CancellationToken token;
  auto held = sem.try_acquire();
  auto a = spawn_awaitable(ctx, sem.acquire(token));
  settle(ctx);
  held.release();  // granted to a...
  token.cancel();  // ...which is cancelled before it runs
  settle(ctx);
  ASSERT_TRUE(ready(a));
  EXPECT_FALSE(a.get());
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, GrowingWakesWaitersAndShrinkingWaitsForReturns) {
  asio::io_context ctx;
  AsyncSemaphore sem(0);
  CancellationToken token;
  std::vector<std::future<AsyncSemaphore::Permit>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(spawn_awaitable(ctx, sem.acquire(token)));
  settle(ctx);
  // Raising the limit from 0 to 2 frees two permits without any release, and the two
  // longest-waiting coroutines get them.
  sem.set_permits(2);
  settle(ctx);
  ASSERT_TRUE(ready(waiters[0]));
  ASSERT_TRUE(ready(waiters[1]));
  EXPECT_FALSE(ready(waiters[2]));
  auto p0 = waiters[0].get();
  auto p1 = waiters[1].get();

  sem.set_permits(1);  // two out, one allowed
  // Two permits are out against a limit of one, so this return just brings the count down to the
  // limit. The next one makes room for the third waiter.
  p0.release();
  settle(ctx);
  EXPECT_FALSE(ready(waiters[2]));
  p1.release();
  settle(ctx);
  ASSERT_TRUE(ready(waiters[2]));
  auto p2 = waiters[2].get();
  EXPECT_TRUE(p2);
  EXPECT_EQ(sem.available(), 0u);

  // One permit is still held, so a limit of 3 leaves 2 available.
  sem.set_permits(3);
  EXPECT_EQ(sem.available(), 2u);
  p2.release();
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, ShrinkTakesEffectAsPermitsReturn) {
  AsyncSemaphore sem(3);
  auto a = sem.try_acquire(), b = sem.try_acquire(), c = sem.try_acquire();
  // With three out and one allowed the semaphore is two over, though available() shows 0. The
  // returns of a and b work off that excess, and just the third makes a permit available.
  sem.set_permits(1);
  EXPECT_EQ(sem.available(), 0u);
  a.release();
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_FALSE(sem.try_acquire());
  b.release();
  EXPECT_EQ(sem.available(), 0u);
  c.release();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, PermitOutlivesTheSemaphore) {
  std::optional<AsyncSemaphore> sem(std::in_place, 1);
  auto p = sem->try_acquire();
  // A permit may be released after its semaphore is gone, so it must not reach through a pointer
  // to the destroyed object.
  sem.reset();
  p.release();
}

struct ShutdownCase {
  const char* name;
  bool granted_before_shutdown;
};

TEST(Semaphore, ShutdownMidWaitLosesNoPermit) {
  const std::vector<ShutdownCase> cases = {
      {"still queued", false},
      {"granted but not resumed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    {
      asio::io_context ctx;
      asio::co_spawn(ctx, sem.acquire(CancellationToken()), asio::detached);
      settle(ctx);
      // Hands the permit to the queued waiter, whose frame is then destroyed with the context
      // before it could resume. Destroying the frame has to give the permit back.
      if (c.granted_before_shutdown) held.release();
    }
    // In the still-queued case this is the real release, and it must skip the destroyed waiter. In
    // the other case `held` is already empty and nothing happens.
    held.release();
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_TRUE(sem.try_acquire());
  }
}

TEST(Semaphore, NeverMoreHoldersThanPermitsAcrossThreads) {
  constexpr int kTasks = 300;
  ThreadedLoop loop(8);
  AsyncSemaphore sem(3);
  std::atomic<int> inside{0}, most{0}, got{0}, refused{0};
  std::vector<CancellationToken> tokens(kTasks);
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(spawn(loop.ctx, [&, i]() -> awaitable<void> {
      auto p = co_await sem.acquire(tokens[i]);
      if (!p) {
        ++refused;
        co_return;
      }
      ++got;
      int n = ++inside;
      // Raises `most` to n if n is larger. A failed exchange reloads m, so the loop stops once
      // another thread has recorded a higher value.
      for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);  // hold it across a hop
      --inside;
    }));
  }
  // Picks 43 of the 300 tasks. Some may already have their permit by then, so the test checks the
  // sum of granted and refused and not either one alone.
  for (int i = 0; i < kTasks; i += 7) tokens[i].cancel();
  // The limit runs through 1, 2, 3 and 4 while tasks hold permits, so up to 4 may be inside at
  // once. It is set back to 3 so that no waiter is left stuck and the final count is known.
  for (int round = 0; round < 50; ++round) sem.set_permits(1 + round % 4);
  sem.set_permits(3);
  for (auto& t : tasks) t.get();
  EXPECT_LE(most.load(), 4);
  EXPECT_EQ(got + refused, kTasks);
  EXPECT_EQ(sem.available(), 3u);
}

// ---------------------------------------------------------------- queue

TEST(AsyncQueue, PopsInPushOrderAndMovesItems) {
  asio::io_context ctx;
  AsyncQueue<std::unique_ptr<int>> q;
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(q.push(std::make_unique<int>(i)));
  EXPECT_EQ(q.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    auto item = now(ctx, q.pop());
    // Checks two things: that the queue gave an item, and that the pointer inside it survived the
    // moves.
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, i);
  }
  EXPECT_EQ(q.size(), 0u);
}

TEST(AsyncQueue, CloseKeepsWhatIsQueued) {
  asio::io_context ctx;
  AsyncQueue<int> q;
  q.push(1);
  q.push(2);
  // Closing refuses new items but lets the queued ones out first. After that each pop gives
  // nullopt at once instead of parking.
  q.close();
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.push(3));
  EXPECT_EQ(now(ctx, q.pop()), std::optional<int>(1));
  EXPECT_EQ(now(ctx, q.pop()), std::optional<int>(2));
  EXPECT_EQ(now(ctx, q.pop()), std::nullopt);
  EXPECT_EQ(now(ctx, q.pop()), std::nullopt);
}

struct BoundCase {
  const char* name;
  std::size_t capacity;
  int pushes;
  // Also the expected size after the pushes, since a refused item leaves the queue as it was.
  int accepted;
};

TEST(AsyncQueue, BoundedRefusesWhenFull) {
  const std::vector<BoundCase> cases = {
      {"unbounded", AsyncQueue<int>::kUnbounded, 10000, 10000},
      {"bounded", 2, 5, 2},
      {"bound of one", 1, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    AsyncQueue<int> q(c.capacity);
    int accepted = 0;
    for (int i = 0; i < c.pushes; ++i) accepted += q.push(i) ? 1 : 0;
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(q.size(), static_cast<std::size_t>(c.accepted));
    // The oldest item is still at the front, so a full queue refuses the new item and does not
    // push out an old one. Taking it makes room for exactly one more.
    EXPECT_EQ(now(ctx, q.pop()), std::optional<int>(0));
    EXPECT_TRUE(q.push(-1));  // room again
    EXPECT_EQ(q.size(), static_cast<std::size_t>(c.accepted));
  }
}

TEST(AsyncQueue, ParkedPopWakesOnPushAndOnClose) {
  asio::io_context ctx;
  AsyncQueue<int> q;
  auto f = spawn_awaitable(ctx, q.pop());
  settle(ctx);
  ASSERT_FALSE(ready(f));
  // The push comes from another thread, but the pop resumes in the `settle` below, on the loop
  // where it parked.
  std::thread([&] { q.push(4); }).join();
  settle(ctx);
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), std::optional<int>(4));

  auto g = spawn_awaitable(ctx, q.pop());
  settle(ctx);
  ASSERT_FALSE(ready(g));
  q.close();
  settle(ctx);
  ASSERT_TRUE(ready(g));
  EXPECT_EQ(g.get(), std::nullopt);
}

TEST(AsyncQueue, PopUntilGivesUpAtItsDeadlineOnly) {
  using Clock = std::chrono::steady_clock;
  asio::io_context ctx;
  AsyncQueue<int> q;
  // A deadline already passed: an item that is there is still taken.
  q.push(1);
  auto got = now(ctx, q.pop_until(Clock::now() - std::chrono::seconds(1)));
  EXPECT_EQ(got.item, std::optional<int>(1));
  EXPECT_FALSE(got.timed_out);
  // The queue is empty now, so the same passed deadline gives a timeout without parking.
  got = now(ctx, q.pop_until(Clock::now() - std::chrono::seconds(1)));
  EXPECT_TRUE(got.timed_out);

  auto f = spawn_awaitable(ctx, q.pop_until(Clock::now() + std::chrono::milliseconds(20)));
  // The `now` calls above left the context stopped, and run() would return at once without this.
  ctx.restart();
  ctx.run();  // parks, then the deadline wakes it
  auto late = f.get();
  EXPECT_TRUE(late.timed_out);
  EXPECT_FALSE(late.item);

  auto g = spawn_awaitable(ctx, q.pop_until(Clock::now() + std::chrono::hours(1)));
  settle(ctx);
  ASSERT_FALSE(ready(g));
  q.close();
  settle(ctx);
  ASSERT_TRUE(ready(g));
  auto closed = g.get();
  // No item and no timeout is how a closed queue is told apart from a missed deadline.
  EXPECT_FALSE(closed.timed_out);
  EXPECT_FALSE(closed.item);
}

TEST(AsyncQueue, ShutdownWhileParkedLeavesTheQueueUsable) {
  AsyncQueue<int> q;
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, q.pop(), asio::detached);
    settle(ctx);
  }
  EXPECT_TRUE(q.push(1));  // must not wake the destroyed frame's timer
  asio::io_context ctx;
  // The item was not handed to the abandoned pop, so a later one on a new context still gets it.
  EXPECT_EQ(now(ctx, q.pop()), std::optional<int>(1));
}

TEST(AsyncQueue, ManyProducersOneConsumer) {
  constexpr int kProducers = 4, kItems = 5000;
  ThreadedLoop loop(4);
  AsyncQueue<std::pair<int, int>> q;
  auto consumer = spawn(loop.ctx, [&]() -> awaitable<std::vector<std::vector<int>>> {
    // Touched by the single consumer coroutine alone, so it needs no lock; the outer index is the
    // producer.
    std::vector<std::vector<int>> seen(kProducers);
    while (auto item = co_await q.pop()) seen[item->first].push_back(item->second);
    co_return seen;
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.push({p, i}));
    });
  }
  for (auto& t : producers) t.join();
  // Closed after the producers have been joined, because an earlier close would refuse their
  // remaining items. It also ends the consumer's loop, which runs until pop gives nullopt.
  q.close();
  auto seen = consumer.get();
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kItems)) << p;
    // Order is promised within one producer's items; how the four streams interleave is left open.
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[p][i], i);
  }
}

// -------------------------------------------------------- blocking pool

TEST(BlockingPool, RunsOnThePoolAndResumesOnTheCallersStrand) {
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  BlockingPool pool(2);
  // Gathered inside the coroutine because the strand and thread checks mean something only at the
  // moment they are made.
  struct Seen {
    bool job_on_pool = false;
    int value = 0;
    bool back_on_strand = false;
    std::thread::id back_on;
  };
  auto f = spawn(strand, [&]() -> awaitable<Seen> {
    Seen s;
    // The job answers for itself whether it is on a pool thread, and its pair comes back through
    // run() as an ordinary return value.
    auto [on_pool, v] = co_await pool.run([&] {
      return std::pair(pool.get_executor().running_in_this_thread(), 42);
    });
    s.job_on_pool = on_pool;
    s.value = v;
    s.back_on_strand = strand.running_in_this_thread();
    s.back_on = std::this_thread::get_id();
    co_return s;
  });
  ctx.run();
  ASSERT_TRUE(ready(f));
  auto s = f.get();
  EXPECT_TRUE(s.job_on_pool);
  EXPECT_EQ(s.value, 42);
  EXPECT_TRUE(s.back_on_strand);
  EXPECT_EQ(s.back_on, std::this_thread::get_id());
}

TEST(BlockingPool, KeepsTheCallersLoopRunningWhileAway) {
  asio::io_context ctx;
  // While the job is away the context has no other work, so run() would return early unless the
  // pending call counted as work. The releaser waits for the job to start, so the job is already
  // running on the pool when it is let go.
  BlockingPool pool(1);
  std::latch started(1), release(1);
  auto f = spawn(ctx, [&]() -> awaitable<int> {
    co_return co_await pool.run([&] {
      started.count_down();
      release.wait();
      return 5;
    });
  });
  std::thread releaser([&] {
    started.wait();
    release.count_down();
  });
  ctx.run();  // must not return before the job's result is back
  releaser.join();
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), 5);
}

// A type of its own, so catching it proves that the exception crossed the threads with its type
// and text intact.
struct Oops : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A job with a result and a job returning void are tested separately, since a void job has no
// value through which a failure could show.
TEST(BlockingPool, RethrowsInTheCoroutine) {
  asio::io_context ctx;
  BlockingPool pool(1);
  auto with_value = spawn(ctx, [&]() -> awaitable<std::string> {
    try {
      co_await pool.run([]() -> int { throw Oops("with value"); });
    } catch (const Oops& e) {
      co_return e.what();
    }
    co_return "no exception";
  });
  auto without_value = spawn(ctx, [&]() -> awaitable<std::string> {
    try {
      co_await pool.run([] { throw Oops("void"); });
    } catch (const Oops& e) {
      co_return e.what();
    }
    co_return "no exception";
  });
  ctx.run();
  EXPECT_EQ(with_value.get(), "with value");
  EXPECT_EQ(without_value.get(), "void");
}

// Where run() rethrows in the coroutine, try_run() turns the exception into an error with the
// prefix seen below. A plain int is wrapped into a result, whereas a job that returns a result
// keeps that type and is not wrapped twice.
TEST(BlockingPool, TryRunGivesAFailedJobAsItsResult) {
  asio::io_context ctx;
  BlockingPool pool(1);
  auto value = spawn(ctx, [&]() -> awaitable<orvane::proto::Result<int>> { co_return co_await pool.try_run([] { return 7; }); });
  auto thrown = spawn(ctx, [&]() -> awaitable<orvane::proto::Result<int>> {
    co_return co_await pool.try_run([]() -> int { throw Oops("with value"); });
  });
  auto thrown_void = spawn(ctx, [&]() -> awaitable<orvane::proto::Result<void>> {
    co_return co_await pool.try_run([] { throw Oops("void"); });
  });
  // A job's own result type stays as it is; its error comes through, and so does a throw.
  auto own_error = spawn(ctx, [&]() -> awaitable<orvane::proto::Result<int>> {
    co_return co_await pool.try_run([]() -> orvane::proto::Result<int> { return std::unexpected(orvane::proto::EngineError::db("locked")); });
  });
  auto own_thrown = spawn(ctx, [&]() -> awaitable<orvane::proto::Result<int>> {
    co_return co_await pool.try_run([]() -> orvane::proto::Result<int> { throw Oops("own"); });
  });
  ctx.run();
  EXPECT_EQ(value.get(), 7);
  EXPECT_EQ(thrown.get().error().display(), "a background job failed: with value");
  EXPECT_EQ(thrown_void.get().error().display(), "a background job failed: void");
  // The job's own error arrives unchanged, without the prefix given to exceptions.
  EXPECT_EQ(own_error.get().error(), orvane::proto::EngineError::db("locked"));
  EXPECT_EQ(own_thrown.get().error().display(), "a background job failed: own");
}

TEST(SpawnDetached, AThrownTaskIsLoggedAndItsOwnerCleansUp) {
  asio::io_context ctx;
  std::optional<std::string> cleaned;
  // The lambda is called on the spot and captures nothing, so the coroutine it returns does not
  // depend on the lambda object, which is gone when the task starts.
  spawn_detached(ctx, []() -> awaitable<void> {
    co_await asio::post(asio::use_awaitable);  // thrown after the task began
    throw Oops("lost");
  }(), "test task",
                 [&](const std::string& text) { cleaned = text; });
  bool ran = false;
  // What the task uses comes as a parameter: a capture would die with the lambda before it runs.
  spawn_detached(ctx, [](bool* flag) -> awaitable<void> {
    *flag = true;
    co_return;
  }(&ran), "quiet task", [&](const std::string&) { cleaned = "must not run"; });
  ctx.run();
  EXPECT_TRUE(ran);
  // The handler got the text of the exception. The second task ended normally, so its handler was
  // not called and did not overwrite this.
  EXPECT_EQ(cleaned, "lost");
}

// A joined task runs while its starter goes on, and its join gives what it returned, or what it
// threw as an internal error: a loop that sleeps until `ended()` always gets to take a result.
TEST(SpawnJoined, TheJoinGivesTheValueOrWhatTheTaskThrew) {
  using R = orvane::proto::Result<int>;
  asio::io_context ctx;
  auto f = spawn(ctx, [&]() -> awaitable<std::vector<R>> {
    // Both tasks are started on the executor this coroutine runs on, so they take turns on the
    // single thread that runs the context.
    const auto ex = co_await asio::this_coro::executor;
    auto value = spawn_joined(ex, [](int n) -> awaitable<R> {
      co_await asio::post(asio::use_awaitable);
      co_return n;
    }(7));
    auto thrown = spawn_joined(ex, []() -> awaitable<R> {
      co_await asio::post(asio::use_awaitable);
      throw Oops("broke");
    }());
    // This coroutine has not given up the thread since it started the task, so the task cannot
    // have finished. A spawn that ran it to the end first would fail here.
    EXPECT_FALSE(value.ended().is_cancelled()) << "it waits on the loop it was started on";
    co_await wait_cancelled(thrown.ended());
    std::vector<R> out;
    // Joining after the end is fine as well: `thrown` is known to be over before its join, and the
    // result is still there to take.
    out.push_back(co_await value.join());
    out.push_back(co_await thrown.join());
    co_return out;
  });
  ctx.run();
  const auto out = f.get();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], R(7));
  ASSERT_FALSE(out[1]);
  EXPECT_EQ(out[1].error().kind(), orvane::proto::ErrorKind::Internal);
  EXPECT_EQ(out[1].error().display(), "internal error: broke");
}

TEST(BlockingPool, MoveOnlyJobsAndResults) {
  asio::io_context ctx;
  BlockingPool pool(1);
  auto f = spawn(ctx, [&]() -> awaitable<int> {
    // Named: g++ 12 destroys a lambda temporary in a co_await expression twice.
    auto job = [in = std::make_unique<int>(20)] { return std::make_unique<int>(*in + 1); };
    // The job owns a unique_ptr, so the pool has to move it all the way and cannot copy it; the
    // pointer it returns is moved back in the same way.
    auto out = co_await pool.run(std::move(job));
    int ran = 0;
    co_await pool.run([&ran] { ran = 1; });
    // The first job returns 20 + 1 = 21 and the void job sets `ran` to 1, so the total of 22 shows
    // that both ran before the coroutine went on.
    co_return *out + ran;
  });
  ctx.run();
  EXPECT_EQ(f.get(), 22);
}

TEST(BlockingPool, ManyCallersOnManyThreads) {
  constexpr int kCalls = 300;
  ThreadedLoop loop(4);
  BlockingPool pool(2);
  std::vector<std::future<long>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(spawn(loop.ctx, [&pool, i]() -> awaitable<long> {
      co_return co_await pool.run([i] { return static_cast<long>(i) * i; });
    }));
  }
  long sum = 0;
  for (auto& c : calls) sum += c.get();
  loop.stop();  // before the pool dies, as the engine does
  // The closed form for the sum of the squares from 0 to n - 1. With n = 300 it gives 299 * 300 *
  // 599 / 6 = 8955050, so a lost, repeated or mixed-up result would almost surely show.
  EXPECT_EQ(sum, static_cast<long>(kCalls - 1) * kCalls * (2 * kCalls - 1) / 6);
}

}  // namespace
