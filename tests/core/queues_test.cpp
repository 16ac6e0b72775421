#include <algorithm>
#include <fstream>

#include "tests/support/manager_view.hpp"
#include "tests/core/manager_fixture.hpp"

namespace orvane::core::test {
namespace {

using proto::DownloadState;
using proto::EngineError;

// A run that writes one byte every 250 ms of virtual time: it outlasts any test.
const Script kEndless = paced(1'000'000, 1);

class QueueTest : public ManagerTest {
 protected:
  std::int64_t main_queue() {
    auto id = manager_->main_queue_id();
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  }

  std::int64_t new_queue(const std::string& name) {
    auto id = manager_->create_queue(name);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  }

  // A queued download of `queue` that runs until stopped.
  void queued(const std::string& id, std::int64_t queue, int priority, int order) {
    insert({id, id + ".bin", "queued", "http://example.test/" + id, queue});
    update(id, "priority=" + std::to_string(priority) + ", queue_order=" + std::to_string(order));
    runner_->script(id + ".bin", {kEndless});
  }

  std::vector<std::string> running() {
    auto ids = manager_->running().ids();
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  proto::Queue queue(std::int64_t id) {
    auto all = manager_->queues();
    EXPECT_TRUE(all);
    for (const auto& q : *all) {
      if (q.id == id) return q;
    }
    ADD_FAILURE() << "no queue " << id;
    return {};
  }

  template <class E>
  static std::vector<E> of_type(const std::vector<proto::Event>& events) {
    std::vector<E> out;
    for (const auto& e : events) {
      if (auto x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  void set_action(std::int64_t id, std::string action, std::optional<std::string> command = std::nullopt) {
    proto::QueueUpdateParams p;
    p.id = id;
    p.on_finish = std::move(action);
    p.on_finish_cmd = std::move(command);
    ASSERT_TRUE(manager_->update_queue(p));
  }
};

TEST_F(QueueTest, PumpStartsByPriorityThenOrderUpToTheConcurrency) {
  start_up();
  const auto q = main_queue();
  // One of the queue's downloads runs already, started by the user.
  insert({"r", "r.bin", "paused", "http://example.test/r", q});
  runner_->script("r.bin", {kEndless});
  start("r");
  queued("p0", q, 0, 0);
  queued("p2a", q, 2, 3);
  queued("p1a", q, 1, 1);
  queued("p2b", q, 2, 2);
  queued("p1b", q, 1, 4);
  ASSERT_TRUE(manager_->start_queue(q));
  settle();
  EXPECT_EQ(running(), (std::vector<std::string>{"p2a", "p2b", "r"}));
  EXPECT_EQ(row("p1a").state, DownloadState::Queued);
  // Further passes while full start nothing.
  advance(4000ms);
  EXPECT_EQ(running(), (std::vector<std::string>{"p2a", "p2b", "r"}));
  EXPECT_EQ(runner_->runs(), 3);
  EXPECT_TRUE(queue(q).running);
}

// A full queue's next download takes the slot the moment one ends, not at the next 2 s pass.
TEST_F(QueueTest, TheNextQueuedDownloadStartsAsSoonAsOneEnds) {
  struct Case {
    std::string name;
    Script first;
    DownloadState first_ends;
  };
  const std::vector<Case> cases{
      {"done", paced(4000, 1000), DownloadState::Completed},
      {"failed", failing(4000, EngineError::status(404)), DownloadState::Failed},
  };
  start_up();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = new_queue(c.name);
    proto::QueueUpdateParams one;
    one.id = q;
    one.concurrency = 1;
    ASSERT_TRUE(manager_->update_queue(one));
    const std::string first = c.name + "-a";
    const std::string next = c.name + "-b";
    queued(first, q, 1, 0);
    queued(next, q, 1, 1);
    runner_->script(first + ".bin", {c.first});
    ASSERT_TRUE(manager_->start_queue(q));
    settle();
    ASSERT_TRUE(manager_->running().contains(first));
    EXPECT_EQ(row(next).state, DownloadState::Queued);
    // The run takes 1 s; the pass after the queue's start is 2 s away.
    advance(1000ms);
    EXPECT_EQ(row(first).state, c.first_ends);
    EXPECT_EQ(row(next).state, DownloadState::Downloading);
    EXPECT_TRUE(manager_->running().contains(next));
    EXPECT_EQ(manager_->running().count_in_queue(q), 1u);
  }
}

TEST_F(QueueTest, ADownloadThatCannotStartFailsAndTheOthersStillRun) {
  start_up();
  const auto q = main_queue();
  queued("bad", q, 2, 0);
  queued("good", q, 1, 1);
  // A stored POST body of the wrong type: its start fails every time.
  update("bad", "post_body='text, not bytes', post_type='text/plain'");
  ASSERT_TRUE(manager_->start_queue(q));
  settle();
  EXPECT_EQ(running(), std::vector<std::string>{"good"});
  EXPECT_EQ(row("bad").state, DownloadState::Failed);
}

TEST_F(QueueTest, OnlyStartedQueuesAreServed) {
  start_up();
  const auto q = main_queue();
  queued("a", q, 1, 0);
  advance(4000ms);
  EXPECT_TRUE(running().empty());
  EXPECT_EQ(row("a").state, DownloadState::Queued);
}

TEST_F(QueueTest, StoppedQueuesRunningDownloadsEndQueued) {
  start_up();
  const auto q = main_queue();
  queued("a", q, 1, 0);
  queued("b", q, 1, 1);
  ASSERT_TRUE(manager_->start_queue(q));
  settle();
  ASSERT_EQ(running().size(), 2u);
  drain();
  manager_->stop_queue(q);
  settle();
  EXPECT_TRUE(running().empty());
  EXPECT_EQ(row("a").state, DownloadState::Queued);
  EXPECT_EQ(row("b").state, DownloadState::Queued);
  const auto states = of_type<proto::event::QueueState>(drain());
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), (proto::event::QueueState{q, false}));
  // A stopped queue stays stopped: nothing starts again.
  advance(4000ms);
  EXPECT_TRUE(running().empty());
  EXPECT_FALSE(queue(q).running);
}

TEST_F(QueueTest, QueueFinishesOnceWhenNothingIsLeftAndItsActionRunsAfterTheDelay) {
  start_up();
  const auto q = main_queue();
  set_action(q, "sleep");
  insert({"a", "a.bin", "queued", "http://example.test/a", q});
  ASSERT_TRUE(manager_->start_queue(q));
  settle();
  ASSERT_EQ(running(), std::vector<std::string>{"a"});
  drain();
  advance(1000ms);
  ASSERT_TRUE(eventually([&] { return row("a").state == DownloadState::Completed; }));
  // Passes enough for any second announcement.
  advance(6000ms);
  const auto events = drain();
  EXPECT_EQ(of_type<proto::event::QueueFinished>(events),
            (std::vector<proto::event::QueueFinished>{{q, "sleep", 60}}));
  EXPECT_EQ(of_type<proto::event::QueueState>(events), (std::vector<proto::event::QueueState>{{q, false}}));
  EXPECT_FALSE(queue(q).running);
  EXPECT_TRUE(power_->requests().empty());
  advance(54000ms);
  EXPECT_TRUE(eventually([&] { return power_->requests().size() == 1; }));
  EXPECT_EQ(power_->requests(), std::vector{platform::PowerRequest::Suspend});
}

TEST_F(QueueTest, AVerifyingDownloadKeepsItsQueueStarted) {
  start_up();
  const auto q = main_queue();
  insert({"v", "v.bin", "verifying", "http://example.test/v", q});
  ASSERT_TRUE(manager_->start_queue(q));
  advance(4000ms);
  EXPECT_TRUE(queue(q).running);
  update("v", "state='completed'");
  advance(2000ms);
  EXPECT_FALSE(queue(q).running);
}

TEST_F(QueueTest, CancelActionStopsTheCountdown) {
  start_up();
  const auto q = main_queue();
  set_action(q, "shutdown");
  ASSERT_TRUE(manager_->start_queue(q));  // empty: finishes in the next pass
  settle();
  EXPECT_EQ(of_type<proto::event::QueueFinished>(drain()).size(), 1u);
  manager_->cancel_pending_action();
  advance(61000ms);
  EXPECT_TRUE(power_->requests().empty());
  // Nothing waiting: still fine.
  manager_->cancel_pending_action();
}

TEST_F(QueueTest, ANewerActionReplacesOneThatStillWaits) {
  start_up();
  const auto a = main_queue();
  const auto b = new_queue("night");
  set_action(a, "sleep");
  set_action(b, "hibernate");
  ASSERT_TRUE(manager_->start_queue(a));
  ASSERT_TRUE(manager_->start_queue(b));
  settle();
  advance(61000ms);
  EXPECT_TRUE(eventually([&] { return !power_->requests().empty(); }));
  EXPECT_EQ(power_->requests(), std::vector{platform::PowerRequest::Hibernate});
}

TEST_F(QueueTest, CommandActionRunsTheLineWithoutAShell) {
  start_up();
  const auto q = main_queue();
  const auto made = dir_.path() / "a;b";
  set_action(q, "command", "touch \"" + made.string() + "\"");
  ASSERT_TRUE(manager_->start_queue(q));
  settle();
  advance(60000ms);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(made); }));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a"));
}

TEST_F(QueueTest, CreateTrimsAndCountsCharactersNotBytes) {
  struct Case {
    std::string name;
    bool ok;
  };
  std::string accented;
  for (int i = 0; i < 60; ++i) accented += "é";
  const std::vector<Case> cases = {
      {"  word \t", true}, {accented, true}, {accented + "é", false}, {" \u3000 ", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto id = manager_->create_queue(c.name);
    ASSERT_EQ(id.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(id.error(), EngineError::invalid("queue name must be 1–60 characters"));
    }
  }
  auto all = manager_->queues();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].name, "word");
  EXPECT_EQ((*all)[1].concurrency, 3u);
  EXPECT_EQ((*all)[1].on_finish, "none");
  EXPECT_FALSE((*all)[1].builtin);
}

TEST_F(QueueTest, UpdateClampsAndChecksBeforeWriting) {
  const auto q = new_queue("q");
  struct Case {
    proto::QueueUpdateParams change;
    std::uint32_t concurrency;
    std::optional<std::uint64_t> limit;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{q, std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt}, 1, std::nullopt, "q"},
      {{q, std::nullopt, 100, 5000, std::nullopt, std::nullopt}, 32, 5000, "q"},
      {{q, "   ", std::nullopt, 0, std::nullopt, std::nullopt}, 32, std::nullopt, "q"},
      {{q, std::string(200, 'n'), 7, std::nullopt, std::nullopt, std::nullopt}, 7, std::nullopt, std::string(200, 'n')},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(manager_->update_queue(c.change));
    const auto got = queue(q);
    EXPECT_EQ(got.concurrency, c.concurrency);
    EXPECT_EQ(got.speed_limit, c.limit);
    EXPECT_EQ(got.name, c.name);
  }
  EXPECT_EQ(manager_->queue_limiter(q)->rate(), 0u);

  auto refused = manager_->update_queue({q, "renamed", std::nullopt, std::nullopt, "Sleep", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EngineError::invalid("unknown action: Sleep"));
  EXPECT_EQ(queue(q).name, std::string(200, 'n'));
}

TEST_F(QueueTest, UpdateIsAllOrNothing) {
  const auto q = new_queue("q");
  // A statement that fails after the name was written.
  manager_->with_database([](Database& db) {
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF on_finish ON queues BEGIN SELECT RAISE(ABORT, 'no'); END"));
  });
  auto failed = manager_->update_queue({q, "renamed", std::nullopt, std::nullopt, "quit", std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), proto::ErrorKind::Db);
  EXPECT_EQ(queue(q).name, "q");
}

TEST_F(QueueTest, DeleteMovesEveryDownloadToMainAndDropsTheSchedule) {
  const auto main = main_queue();
  const auto q = new_queue("q");
  insert({"a", "a.bin", "queued", "http://example.test/a", q});
  insert({"done", "done.bin", "completed", "http://example.test/d", q});
  ASSERT_TRUE(manager_->set_schedule({q, "02:00", std::nullopt, 127, std::nullopt, true}));
  drain();
  ASSERT_TRUE(manager_->delete_queue(q));
  EXPECT_EQ(row("a").queue_id, main);
  EXPECT_EQ(row("done").queue_id, main);
  auto s = manager_->schedule(q);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_value());
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<proto::event::QueueState>(events[0]), (proto::event::QueueState{q, false}));
  EXPECT_EQ(std::get<proto::event::QueueChanged>(events[1]).queues.size(), 1u);

  auto refused = manager_->delete_queue(main);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EngineError::invalid("the main queue cannot be deleted"));
}

TEST_F(QueueTest, DeleteThatFailsMovesNothing) {
  const auto q = new_queue("q");
  insert({"a", "a.bin", "queued", "http://example.test/a", q});
  manager_->with_database([](Database& db) {
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE DELETE ON queues BEGIN SELECT RAISE(ABORT, 'no'); END"));
  });
  ASSERT_FALSE(manager_->delete_queue(q));
  EXPECT_EQ(row("a").queue_id, q);
}

TEST_F(QueueTest, MoveRenumbersTheUnfinishedDownloadsOfTheTarget) {
  const auto q = main_queue();
  for (const auto* id : {"a", "b", "c"}) insert({id, std::string(id) + ".bin", "queued", "http://example.test/x", q});
  insert({"done", "done.bin", "completed", "http://example.test/x", q});
  update("a", "queue_order=0");
  update("b", "queue_order=1");
  update("c", "queue_order=2");
  update("done", "queue_order=7");
  struct Case {
    std::uint32_t position;
    std::vector<std::int64_t> orders;  // a, b, c
  };
  const std::vector<Case> cases = {{0, {1, 0, 2}}, {99, {0, 2, 1}}, {1, {0, 1, 2}}};
  for (const auto& c : cases) {
    ASSERT_TRUE(manager_->move_downloads({"b"}, q, c.position));
    EXPECT_EQ(row("a").queue_order, c.orders[0]) << c.position;
    EXPECT_EQ(row("b").queue_order, c.orders[1]) << c.position;
    EXPECT_EQ(row("c").queue_order, c.orders[2]) << c.position;
    EXPECT_EQ(row("done").queue_order, 7);
  }
  const auto other = new_queue("other");
  drain();
  ASSERT_TRUE(manager_->move_downloads({"c", "a"}, other, 0));
  EXPECT_EQ(row("c").queue_id, other);
  EXPECT_EQ(row("c").queue_order, 0);
  EXPECT_EQ(row("a").queue_order, 1);
  EXPECT_EQ(announced_states(drain(), "a").size(), 1u);
  EXPECT_EQ(manager_->move_downloads({"b"}, 999, 0).error().kind(), proto::ErrorKind::Db);
  EXPECT_EQ(row("b").queue_id, q);
}

TEST_F(QueueTest, StartOfAnUnknownQueueAndRepeatedStarts) {
  auto missing = manager_->start_queue(999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), EngineError::not_found("queue 999"));
  const auto q = main_queue();
  ASSERT_TRUE(manager_->start_queue(q));
  ASSERT_TRUE(manager_->start_queue(q));
  manager_->stop_queue(12345);
  EXPECT_EQ(of_type<proto::event::QueueState>(drain()),
            (std::vector<proto::event::QueueState>{{q, true}, {q, true}, {12345, false}}));
  EXPECT_TRUE(queue(q).running);
}

}  // namespace
}  // namespace orvane::core::test
