/*
 * Drives queues, their schedules, orphan cleanup and end-of-queue actions through the engine's
 * socket. The helpers call a method and expect either a result or an error, so a test can compare
 * the bare value. Events come in along with replies: a test that checks announcements subscribes
 * first, then passes what its calls collected on to the helper that waits for more. Many replies
 * are compared as dumped text, which also pins their exact fields and wording.
 */
#include "tests/e2e/rpc_fixture.hpp"

namespace orvane::test {
namespace {

class Queues : public EngineRpc {
 protected:
  // The check does not stop the test, since a fatal assertion cannot be used in a function that
  // returns a value. After a failure the caller goes on with whatever the missing field yields.
  json::Value result(std::string_view method, const json::Value& params, std::vector<json::Value>* events = nullptr) {
    auto reply = call(method, params, events);
    EXPECT_TRUE(reply.contains("result")) << method << " " << json::dump(reply);
    return reply["result"];
  }

  json::Value error(std::string_view method, const json::Value& params) {
    auto reply = call(method, params);
    EXPECT_TRUE(reply.contains("error")) << method << " " << json::dump(reply);
    return reply["error"];
  }

  // The "queue.state" events that arrive until `count` of them came (calls carry them in).
  std::vector<json::Value> queue_states(std::size_t count, std::vector<json::Value> events = {}) {
    std::vector<json::Value> states;
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
      for (const auto& e : events) {
        if (e["type"] == "queue.state") states.push_back(e);
      }
      // May return more than `count` states when one batch brings several, or fewer once the
      // deadline has passed, so callers check the size before indexing.
      if (states.size() >= count || Clock::now() > deadline) return states;
      // Emptied before each round, or the states of the last batch would be counted twice. The
      // call that follows is there just to bring in new events.
      events.clear();
      call("system.info", nullptr, &events);
    }
  }
};

TEST_F(Queues, CreateUpdateListDelete) {
  const auto id = result("queue.create", json::Value{{"name", "  Night  "}})["id"];
  ASSERT_TRUE(id.is_number_integer());
  // A concurrency of 0 is accepted but raised: the list below shows 1. The name, sent with spaces
  // on both sides, is listed as "Night".
  EXPECT_EQ(result("queue.update", json::parse(R"({"id": )" + json::dump(id) +
                                                R"(, "concurrency": 0, "speed_limit": 2048, "on_finish": "sleep"})")
                                       .value()),
            json::parse(R"({"ok":true})").value());
  const auto list = result("queue.list", nullptr);
  // A queue exists before the test makes its own; it comes first in the list, and the attempt to
  // delete it below is refused.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(json::dump(list[1]), R"({"builtin":false,"concurrency":1,"id":)" + json::dump(id) +
                                     R"(,"name":"Night","on_finish":"sleep","running":false,"speed_limit":2048})");
  // A single space would pass a plain count of 1 to 60 characters; it is refused because the name
  // is trimmed before it is measured.
  EXPECT_EQ(json::dump(error("queue.create", json::Value{{"name", " "}})),
            R"({"code":-32000,"message":"queue name must be 1–60 characters","reason":"invalid"})");
  // Action names are case-sensitive: "sleep" was accepted above, "Sleep" is not.
  EXPECT_EQ(error("queue.update", json::parse(R"({"id": 1, "on_finish": "Sleep"})").value())["reason"], "invalid");
  EXPECT_EQ(error("queue.delete", json::Value{{"id", list[0]["id"]}})["reason"], "invalid");
  // Parameters may also come as an array read by position, so an empty one fails on its length and
  // not on a missing name.
  EXPECT_EQ(json::dump(error("queue.delete", json::parse("[]").value())),
            R"({"code":-32602,"message":"invalid length 0, expected struct QueueIdParams with 1 element","reason":null})");
  EXPECT_EQ(result("queue.delete", json::Value{{"id", id}}), json::parse(R"({"ok":true})").value());
  EXPECT_EQ(result("queue.list", nullptr).size(), 1u);
}

TEST_F(Queues, StartAndStopAnnounceTheState) {
  std::vector<json::Value> ignored;
  // What arrives with these first two calls goes into a list of its own, so the states counted
  // later start with the ones that queue.start causes.
  ASSERT_EQ(result("events.subscribe", nullptr, &ignored), json::parse(R"({"ok":true})").value());
  const auto id = result("queue.create", json::Value{{"name", "q"}}, &ignored)["id"];
  std::vector<json::Value> events;
  EXPECT_EQ(result("queue.start", json::Value{{"id", id}}, &events), json::parse(R"({"ok":true})").value());
  // Nothing in it: the pump finishes it at once; without an action there is nothing to announce.
  const auto states = queue_states(2, events);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(json::dump(states[0]), R"({"id":)" + json::dump(id) + R"(,"running":true,"type":"queue.state"})");
  EXPECT_EQ(states[1]["running"], false);
  events.clear();
  // Stopping a queue that has already finished still succeeds and announces its state once more.
  EXPECT_EQ(result("queue.stop", json::Value{{"id", id}}, &events), json::parse(R"({"ok":true})").value());
  ASSERT_EQ(queue_states(1, events).size(), 1u);
  EXPECT_EQ(error("queue.start", json::Value{{"id", 999}})["reason"], "not_found");
  EXPECT_EQ(result("queue.list", nullptr)[1]["running"], false);
}

TEST_F(Queues, ScheduleGetAndSet) {
  // A queue without a schedule gives null, not an error.
  EXPECT_TRUE(result("schedule.get", json::Value{{"id", 1}}).is_null());
  const auto set = json::parse(R"({"queue_id": 1, "start_time": "02:00", "stop_time": null, "days_mask": 62,
                                  "once_date": null, "enabled": true})")
                       .value();
  EXPECT_EQ(result("schedule.set", set), json::parse(R"({"ok":true})").value());
  EXPECT_EQ(json::dump(result("schedule.get", json::Value{{"id", 1}})),
            R"({"days_mask":62,"enabled":true,"once_date":null,"queue_id":1,"start_time":"02:00","stop_time":null})");
  auto bad = set;
  bad["start_time"] = "24:00";
  EXPECT_EQ(json::dump(error("schedule.set", bad)),
            R"({"code":-32000,"message":"invalid time: 24:00","reason":"invalid"})");
  EXPECT_EQ(error("schedule.set", json::parse("[1]").value())["message"],
            "invalid length 1, expected struct Schedule with 6 elements");
  // The refused changes left the stored schedule as it was: still "02:00", not "24:00".
  EXPECT_EQ(result("schedule.get", json::Value{{"id", 1}})["start_time"], "02:00");
}

TEST_F(Queues, OrphansAndCancelAction) {
  EXPECT_EQ(result("system.orphans", nullptr), json::Value::array());
  // A path the engine did not report as an orphan is passed over without an error: the count is 0,
  // and the file stays.
  EXPECT_EQ(result("system.cleanOrphans", json::parse(R"({"paths": ["/etc/passwd"]})").value()),
            json::parse(R"({"deleted":0})").value());
  EXPECT_EQ(result("system.cancelAction", nullptr), json::parse(R"({"ok":true})").value());
}

class QuitAction : public Queues {
 protected:
  void SetUp() override {
    box_.set("ORVANE_TEST_ACTION_DELAY", "100");
    Queues::SetUp();
  }
};

TEST_F(QuitAction, EndsTheEngineWithExitZero) {
  // The queue is empty, so starting it finishes it at once and sets off the action. The reply to
  // queue.start is still expected, so the engine must answer before it quits.
  result("queue.update", json::parse(R"({"id": 1, "on_finish": "quit"})").value());
  result("queue.start", json::Value{{"id", 1}});
  // No signal is sent: the engine has to end by itself, through its normal stop, with the action
  // run exactly once.
  auto status = engine_->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << status->describe();
  EXPECT_EQ(engine_->count_lines("running end-of-queue action"), 1u);
  EXPECT_EQ(engine_->count_lines(kStoppedLine), 1u);
}

}  // namespace
}  // namespace orvane::test
