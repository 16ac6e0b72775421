// The engine supervisor against the real engine (and, for the replies a real engine never gives,
// the scripted fake), with its 2 s pauses on virtual time.

#include <csignal>
#include <future>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tests/desktop/support.hpp"

#include "desktop/core/supervisor.hpp"
#include "tests/cli/harness.hpp"
#include "tests/desktop/recording_shell.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvane::json::Value;
using orvane::test::ChildProcess;
using orvane::test::eventually;
using orvane::test::RecordingSettings;
using orvane::test::Sandbox;
using orvane::test::ScopedEnv;
namespace desktop = orvane::desktop;
namespace test = orvane::test;


// What the supervisor did, in one order: its connection events, the events it forwarded (the
// engine's periodic ones left out) and its calls of apply_settings.
class Trace {
 public:
  // Called from the pool's threads while the test thread waits, hence the lock and the
  // notification.
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Waits until `count` entries are there.
  bool wait_size(std::size_t count) {
    std::unique_lock lock(mutex_);
    // More entries than asked for also satisfy the wait. Tests that care about the exact sequence
    // compare the whole list afterwards.
    return changed_.wait_for(lock, test::kDeadline, [&] { return entries_.size() >= count; });
  }
  bool wait_for(std::string_view entry) {
    std::unique_lock lock(mutex_);
    // Matches a whole entry at any position, including one that was added before the wait began.
    return changed_.wait_for(lock, test::kDeadline,
                             [&] { return std::ranges::find(entries_, entry) != entries_.end(); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

bool periodic(const Value& event) {
  // An event without a type reads as the empty string, which is not periodic, so it stays in the
  // trace.
  const auto type = event.value("type", "");
  return type == "speed.total" || type == "download.progress" || type.starts_with("log.");
}

class SupervisorTest : public testing::Test {
 protected:
  // Before any destructor: the supervisor's emits reach the test object until it has ended.
  void TearDown() override {
    // The order matters. The token is cancelled first, so that when the connection ends the
    // supervisor stops at its pause instead of beginning another cycle; only after that is the
    // pool stopped.
    stop_.cancel();
    engines_.clear();  // ends the connection, so the supervisor reaches its (cancelled) pause
    // The wait has a limit, so a supervisor that hangs is reported as a failure and teardown goes
    // on. The future is invalid when a test never called start.
    if (running_.valid() && running_.wait_for(test::kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the supervisor did not end";
    }
    // The engine object is shared and could outlive the pool, so the client is dropped while the
    // pool that runs its socket still exists.
    engine_->set_client(nullptr);  // its socket belongs to the pool
    pool_.stop();
    pool_.join();
  }

  void start(desktop::ConnectFn connect) {
    // Set before the coroutine is spawned, because the callback is read on a pool thread as soon
    // as settings are applied.
    settings_.on_apply = [this](const Value& v) { trace_.add("apply " + orvane::json::dump(v)); };
    // The dependencies point into the fixture, so the fixture has to outlive the coroutine;
    // TearDown sees to that by waiting for running_.
    desktop::SupervisorDeps deps{
        .engine = engine_,
        .settings = &settings_,
        .emit = [this](std::string_view event, std::string payload) { on_emit(event, payload); },
        .timers = &timers_,
        .connect = std::move(connect),
    };
    // The completion handler shares ownership of the promise, which therefore survives the return
    // from start. The handler ignores the exception pointer, so ending by an exception also counts
    // as having ended.
    auto done = std::make_shared<std::promise<void>>();
    running_ = done->get_future();
    asio::co_spawn(pool_, desktop::supervise(std::move(deps), stop_), [done](std::exception_ptr) { done->set_value(); });
  }

  // Runs on a pool thread inside the supervisor's emit, so whatever an override does here holds
  // the supervisor up until it returns.
  virtual void on_emit(std::string_view event, const std::string& payload) {
    if (event == "orvane-event") {
      auto parsed = orvane::json::parse(payload);
      // A payload that does not parse is kept in the trace, where a comparison will show it.
      if (parsed && periodic(*parsed)) return;
      trace_.add("event " + payload);
      return;
    }
    // Whether the connection was published when the windows heard of it.
    trace_.add(fmt::format("{} {} client={}", event, payload, engine_->client() != nullptr));
  }

  ChildProcess& start_engine() {
    engines_.push_back(test::start_program(orvane::test::kDesktopEngine, sandbox_));
    // Waiting for the ready line means that the engine can be reached when this returns. If the
    // line does not come, the exception carries the program's output.
    if (!engines_.back()->wait_for_line(test::kReadyLine)) throw std::runtime_error(engines_.back()->output());
    return *engines_.back();
  }

  // One settings.set over a connection of its own, answered before it returns.
  void set_setting(const Value& values) {
    // A separate connection leaves the supervisor's own one untouched, so the change reaches the
    // supervisor as an event, as it would when another program makes it.
    auto c = test::FrameClient::connect(sandbox_.socket());
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->send(Value{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "settings.set"}, {"params", {{"values", values}}}}));
    auto reply = c->read_message();
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(reply->contains("result")) << orvane::json::dump(*reply);
  }

  // Declared first because the two environment variables below are initialised from its paths.
  Sandbox sandbox_;
  ScopedEnv pipe_{"ORVANE_PIPE", sandbox_.pipe()};
  // Both variables point into the sandbox, so the supervisor in this process and the engine it
  // looks for meet there.
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", sandbox_.runtime_dir().string()};
  std::shared_ptr<desktop::Engine> engine_ = std::make_shared<desktop::Engine>();
  RecordingSettings settings_;
  // Pauses wait on this clock, which moves only when a test calls advance; pending() shows that a
  // pause has begun.
  orvane::core::ManualTimers timers_;
  orvane::core::CancellationToken stop_;
  Trace trace_;
  std::vector<std::unique_ptr<ChildProcess>> engines_;
  asio::thread_pool pool_{2};
  std::future<void> running_;
};

// The engine never started: no connection, nothing published.
orvane::proto::StartPolicy no_start() {
  // The spawn step fails with "no such file", so a test using this policy can connect only to an
  // engine it has started itself.
  return {.spawn = [] { return std::make_error_code(std::errc::no_such_file_or_directory); }};
}

// This is the order in which the keys are requested. The lists compared with keys_of are
// alphabetical, so the two differ on purpose.
const std::string kSixKeys =
    R"(["general.floating_window","general.floating_on_top","browser.watch_clipboard","browser.extensions",)"
    R"("general.autostart","general.start_minimized"])";

std::vector<std::string> keys_of(const std::string& apply_entry) {
  // Skips the six characters of "apply ". An entry that is not a JSON object after that gives an
  // empty list, which then fails the caller's comparison.
  auto v = orvane::json::parse(std::string_view(apply_entry).substr(6));
  std::vector<std::string> keys;
  if (v && v->is_object()) {
    for (auto& [k, _] : v->items()) keys.push_back(k);
  }
  return keys;
}

TEST_F(SupervisorTest, AFailedCycleSaysFalseAndTriesAgainAfterTwoSeconds) {
  // Atomic because the connect coroutine counts on a pool thread while the test reads the value on
  // its own.
  std::atomic<int> attempts{0};
  start([&]() -> asio::awaitable<std::expected<orvane::proto::IpcClient, std::string>> {
    ++attempts;
    trace_.add("connect");
    co_return std::unexpected("orvaned did not start");
  });
  ASSERT_TRUE(trace_.wait_size(2));
  // The pause has to be registered before the clock moves; time advanced earlier would not count
  // towards it.
  ASSERT_TRUE(eventually([&] { return timers_.pending() == 1; }, "the supervisor pauses"));
  EXPECT_EQ(trace_.entries(), (std::vector<std::string>{"connect", "orvane-connection false client=false"}));
  // The two steps pin the length of the pause: at 1999 ms the timer is still pending and there has
  // been one attempt, and the last millisecond starts the second.
  timers_.advance(1999ms);
  EXPECT_EQ(timers_.pending(), 1u);
  EXPECT_EQ(attempts.load(), 1);
  timers_.advance(1ms);
  ASSERT_TRUE(trace_.wait_size(4));
  EXPECT_EQ(trace_.entries(), (std::vector<std::string>{"connect", "orvane-connection false client=false", "connect",
                                                        "orvane-connection false client=false"}));
}

TEST_F(SupervisorTest, AStartThatFailsEndsTheCycleAtOnce) {
  // No engine listens and none can be started: one start attempt per cycle, no retries.
  std::atomic<int> starts{0};
  // Unlike the test above, this goes through the real connect_or_start_engine, so what is counted
  // is calls to spawn and not calls to connect.
  orvane::proto::StartPolicy policy{.spawn = [&] {
    ++starts;
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }};
  start(desktop::connect_or_start_engine(policy));
  ASSERT_TRUE(trace_.wait_size(1));
  ASSERT_TRUE(eventually([&] { return timers_.pending() == 1; }, "the supervisor pauses"));
  // The supervisor is already pausing here, so a count of one shows that the failed start was not
  // retried within the cycle.
  EXPECT_EQ(starts.load(), 1);
  timers_.advance(2s);
  ASSERT_TRUE(trace_.wait_size(2));
  EXPECT_EQ(starts.load(), 2);
  EXPECT_EQ(trace_.entries()[1], "orvane-connection false client=false");
}

class SubscribedFirst : public SupervisorTest {
 protected:
  // While the windows hear "true", a setting changes elsewhere and is answered: its event can only
  // come through if the subscription was already made.
  void on_emit(std::string_view event, const std::string& payload) override {
    // The exchange lets only the first "true" change the setting. The reconnect later in the test
    // sends "true" again, and a second change there would add entries that the test does not
    // expect.
    if (event == "orvane-connection" && payload == "true" && !changed_once_.exchange(true)) {
      set_setting(Value{{"general.floating_window", true}});
    }
    // The entry is added after the setting was answered, yet it still comes first in the trace:
    // the supervisor is held in this emit and cannot apply anything until it returns.
    SupervisorTest::on_emit(event, payload);
  }
  std::atomic<bool> changed_once_{false};
};

TEST_F(SubscribedFirst, ConnectsSubscribesAppliesAndForwardsInOrderThenReconnectsAfterTheEngineDies) {
  ChildProcess& first = start_engine();
  start(desktop::connect_or_start_engine(no_start()));

  // The text names a single key, so it matches the applied change and not the first read, which
  // returns six keys.
  ASSERT_TRUE(trace_.wait_for(R"(apply {"general.floating_window":true})"));
  // Applying comes before forwarding, so seeing the apply entry is not enough; this waits for the
  // second half before the trace is copied.
  ASSERT_TRUE(eventually(
      [&] {
        auto e = trace_.entries();
        return std::ranges::any_of(e, [](auto& s) { return s.starts_with("event ") && s.find("settings.changed") != s.npos; });
      },
      "the change is forwarded"));
  auto entries = trace_.entries();
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[0], "orvane-connection true client=true");
  // The six keys were read right after, and applied as the engine answered them.
  ASSERT_TRUE(entries[1].starts_with("apply ")) << entries[1];
  EXPECT_EQ(keys_of(entries[1]),
            (std::vector<std::string>{"browser.extensions", "browser.watch_clipboard", "general.autostart",
                                      "general.floating_on_top", "general.floating_window", "general.start_minimized"}));
  // The change that happened during "true" is applied before it is forwarded, and forwarded whole.
  auto applied = std::ranges::find(entries, R"(apply {"general.floating_window":true})");
  auto forwarded = std::ranges::find_if(entries, [](auto& s) { return s.starts_with("event ") && s.find("settings.changed") != s.npos; });
  ASSERT_NE(applied, entries.end());
  ASSERT_NE(forwarded, entries.end());
  // Both iterators come from the same copy of the trace, so their distance from the start gives
  // the order in which the steps happened.
  EXPECT_LT(applied - entries.begin(), forwarded - entries.begin());
  auto event = orvane::json::parse(std::string_view(*forwarded).substr(6));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["type"], "settings.changed");
  EXPECT_EQ((*event)["values"], (Value{{"general.floating_window", true}}));
  EXPECT_NE(engine_->client(), nullptr);

  // The engine dies: the connection is cleared before the windows hear "false", then a 2 s pause.
  ASSERT_TRUE(first.send_signal(SIGKILL));
  ASSERT_TRUE(first.wait_exit());
  ASSERT_TRUE(trace_.wait_for("orvane-connection false client=false"));
  EXPECT_EQ(engine_->client(), nullptr);
  ASSERT_TRUE(eventually([&] { return timers_.pending() == 1; }, "the supervisor pauses"));
  entries = trace_.entries();
  // The index of "false" is the base for the checks that follow: the size before + 1 means that
  // nothing came after it while the supervisor pauses.
  const std::size_t before = std::ranges::find(entries, "orvane-connection false client=false") - entries.begin();
  EXPECT_EQ(entries.size(), before + 1);

  // The new engine has to be up before the clock moves, since the no_start policy cannot launch
  // one on the next attempt.
  start_engine();
  timers_.advance(2s);
  // Up to and including "false" there are before + 1 entries; the reconnect adds "true" and one
  // apply, which makes before + 3.
  ASSERT_TRUE(trace_.wait_size(before + 3));
  entries = trace_.entries();
  EXPECT_EQ(entries[before + 1], "orvane-connection true client=true");
  ASSERT_TRUE(entries[before + 2].starts_with("apply ")) << entries[before + 2];
  // The new engine has the setting stored by the first one.
  EXPECT_EQ((*orvane::json::parse(std::string_view(entries[before + 2]).substr(6)))["general.floating_window"], true);
  EXPECT_EQ(keys_of(entries[before + 2]).size(), 6u);
}

TEST_F(SupervisorTest, StartsTheEngineWhenNoneAnswers) {
  std::atomic<int> starts{0};
  // More attempts than the program makes: a sanitized engine on a loaded machine starts slowly.
  orvane::proto::StartPolicy policy{.retries = 600, .spawn = [&] {
    ++starts;
    // Runs on a pool thread and does not wait for the ready line; the policy's retries cover the
    // time the engine takes to start listening.
    engines_.push_back(test::start_program(orvane::test::kDesktopEngine, sandbox_));
    return std::error_code();
  }};
  start(desktop::connect_or_start_engine(policy));
  ASSERT_TRUE(trace_.wait_for("orvane-connection true client=true"));
  // Many connection attempts may have been made by now, but the program was launched once.
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(trace_.entries()[0], "orvane-connection true client=true");
}

// Replies the real engine does not give.
class ScriptedEngineTest : public SupervisorTest {
 protected:
  void run_with(const Value& scenario) {
    // The fake has to exist before the supervisor's first attempt, because no_start offers no
    // other engine to fall back on.
    fake_ = std::make_unique<test::FakeEngine>(sandbox_, scenario);
    start(desktop::connect_or_start_engine(no_start()));
  }
  void TearDown() override {
    // Here the fake is the engine, so it goes first; the base teardown then waits for a supervisor
    // that has lost its connection.
    fake_.reset();
    SupervisorTest::TearDown();
  }
  std::unique_ptr<test::FakeEngine> fake_;
};

TEST_F(ScriptedEngineTest, EventsWithoutValuesAndOfUnknownTypesAreAppliedAsNullAndForwardedUnchanged) {
  run_with(*orvane::json::parse(R"({"events":[{"type":"settings.changed"},{"type":"made.up","x":[1,2]},
      {"type":"settings.changed","values":{"browser.watch_clipboard":false}}],
      "replies":{"settings.get":{"result":{"general.autostart":true}}}})"));
  // Three events give five of the seven entries: each settings.changed is applied and then
  // forwarded, while the unknown type is forwarded alone. The other two are "true" and the first
  // read.
  ASSERT_TRUE(trace_.wait_size(7));
  EXPECT_EQ(trace_.entries(), (std::vector<std::string>{
                                  "orvane-connection true client=true",
                                  R"(apply {"general.autostart":true})",
                                  "apply null",
                                  R"(event {"type":"settings.changed"})",
                                  R"(event {"type":"made.up","x":[1,2]})",
                                  R"(apply {"browser.watch_clipboard":false})",
                                  R"(event {"type":"settings.changed","values":{"browser.watch_clipboard":false}})",
                              }));
  // Checks the request side as well: one read that asks for the six keys in the given order, and
  // one subscription with an empty object as its parameters.
  EXPECT_EQ(fake_->params_of("settings.get"), (std::vector<Value>{Value{{"keys", *orvane::json::parse(kSixKeys)}}}));
  EXPECT_EQ(fake_->params_of("events.subscribe"), (std::vector<Value>{Value::object()}));
}

TEST_F(ScriptedEngineTest, AFailedSettingsReadLeavesTheConnectionUp) {
  run_with(*orvane::json::parse(R"({"events":[{"type":"queue.changed"}],
      "replies":{"settings.get":{"error":{"code":-32000,"message":"no","reason":null}}}})"));
  // The error reply leaves no apply entry, and the event that follows is still forwarded, so the
  // session went on after the failed read.
  ASSERT_TRUE(trace_.wait_size(2));
  EXPECT_EQ(trace_.entries(),
            (std::vector<std::string>{"orvane-connection true client=true", R"(event {"type":"queue.changed"})"}));
  EXPECT_TRUE(settings_.applied().empty());
  EXPECT_NE(engine_->client(), nullptr);
}

TEST_F(ScriptedEngineTest, ARefusedSubscriptionCountsAsALostConnection) {
  run_with(*orvane::json::parse(R"({"replies":{"events.subscribe":{"error":{"code":-32601,"message":"no","reason":null}}}})"));
  ASSERT_TRUE(trace_.wait_size(1));
  ASSERT_TRUE(eventually([&] { return timers_.pending() == 1; }, "the supervisor pauses"));
  // There is no "true" before the "false": the connection is announced only after the subscription
  // succeeds, and the settings are not requested before that either.
  EXPECT_EQ(trace_.entries(), (std::vector<std::string>{"orvane-connection false client=false"}));
  EXPECT_TRUE(fake_->params_of("settings.get").empty());
}

}  // namespace
