// Categories over the engine's socket: the seeded list, saving with rules, and the change events.

#include <gtest/gtest.h>

#include "tests/e2e/rpc_fixture.hpp"

namespace orvane::test {
namespace {

// Runs one category through its life over RPC: read the seeded list, create, three refused calls,
// delete. Replies are checked as each call returns, while one vector gathers events from the
// subscription onwards. That vector is judged only at the end, once the delete's event is known to
// have arrived.
class Categories : public EngineRpc {};

TEST_F(Categories, SeededListThenChangesAnnounceTheWholeList) {
  std::vector<json::Value> events;
  // Read before subscribing, as the baseline for ids and places: seven entries, with "other" last
  // at index 6 under id 7.
  auto list = call("category.list", nullptr);
  ASSERT_TRUE(list["result"].is_array()) << list.dump();
  ASSERT_EQ(list["result"].size(), 7u);
  EXPECT_EQ(list["result"][0]["name"], "video");
  EXPECT_EQ(list["result"][6]["name"], "other");
  EXPECT_EQ(list["result"][6]["id"], 7);

  ASSERT_EQ(json::dump(call("events.subscribe", nullptr, &events)["result"]), R"({"ok":true})");
  // The two rules use both accepted forms, a [kind, value] pair and an object. The event further
  // down shows both as objects.
  auto created = call("category.create",
                      json::Value{{"name", "Linux images"}, {"extensions", "iso img"}, {"dir", "/srv/isos"},
                                  {"rules", json::Value::array({json::Value::array({"domain", "cdimage.example.test"}), json::Value{{"kind", "min_size"}, {"value", "1048576"}}})}},
                      &events);
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const auto id = created["result"]["id"].get<std::int64_t>();
  EXPECT_EQ(id, 8);

  // Differs from the stored name only in letter case, which is enough to be refused as a
  // duplicate.
  auto duplicate = call("category.create", json::Value{{"name", "linux IMAGES"}, {"extensions", ""}, {"rules", json::Value::array()}}, &events);
  EXPECT_EQ(duplicate["error"]["reason"], "category_exists") << duplicate.dump();
  auto builtin = call("category.delete", json::Value{{"id", 1}}, &events);
  EXPECT_EQ(builtin["error"]["reason"], "category_builtin") << builtin.dump();
  auto bad_rule = call("category.create", json::Value{{"name", "x"}, {"extensions", ""}, {"rules", json::Value::array({json::Value::array({"min_size", 5})})}}, &events);
  EXPECT_EQ(bad_rule["error"]["code"], -32602) << bad_rule.dump();
  EXPECT_EQ(bad_rule["error"]["message"], "invalid type: integer `5`, expected a string");

  auto deleted = call("category.delete", json::Value{{"id", id}}, &events);
  EXPECT_EQ(json::dump(deleted["result"]), R"({"ok":true})") << deleted.dump();
  // The reply can overtake the last event; wait for it.
  ASSERT_TRUE(seen_or_await(events, [](const json::Value& e) {
    // Size 7 fits only the delete's event, since the one after the create lists 8.
    return e["type"] == "category.changed" && e["categories"].size() == 7u;
  }));
  std::erase_if(events, [](const json::Value& e) { return e["type"] != "category.changed"; });

  // Five calls, two events: the three refused ones announced nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "category.changed");
  ASSERT_EQ(events[0]["categories"].size(), 8u);
  // The new category takes index 6, where "other" stood in the seeded list, instead of going to
  // the end at index 7.
  const auto& mine = events[0]["categories"][6];
  EXPECT_EQ(mine["name"], "Linux images");
  EXPECT_EQ(json::dump(mine["rules"]),
            R"([{"kind":"domain","value":"cdimage.example.test"},{"kind":"min_size","value":"1048576"}])");
  EXPECT_EQ(events[1]["categories"].size(), 7u);
}

}  // namespace
}  // namespace orvane::test
