// The engine's network adapters over its socket.

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "platform/network.hpp"
#include "tests/e2e/rpc_fixture.hpp"

namespace orvane::test {
namespace {

class NetMethods : public EngineRpc {};

TEST_F(NetMethods, InterfacesListTheMachinesAdaptersForDisplay) {
  auto reply = call("net.interfaces", nullptr);
  const auto& list = reply["result"];
  ASSERT_TRUE(list.is_array()) << reply.dump();

  std::set<std::string> expected;
  for (const auto& a : platform::read_adapters()) expected.insert(a.id);
  std::set<std::string> listed;
  bool seen_down = false;
  for (const auto& item : list) {
    // Six fields here and the six names in the loop together pin the object exactly: an added
    // field fails on the size, a renamed one on its missing key.
    ASSERT_EQ(item.size(), 6u) << item.dump();
    for (const char* key : {"id", "name", "description", "kind", "up", "addresses"}) {
      EXPECT_TRUE(item.contains(key)) << key << " " << item.dump();
    }
    const std::string kind = item["kind"];
    EXPECT_TRUE(kind == "ethernet" || kind == "wifi" || kind == "tunnel" || kind == "other") << kind;
    const bool up = item["up"];
    EXPECT_FALSE(up && seen_down) << "adapters that are up come first: " << list.dump();
    // Stays true once one adapter is down, so the order up, up, down passes while up, down, up
    // fails at the third item.
    seen_down |= !up;
    auto addresses = item["addresses"].get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end())) << item.dump();
    listed.insert(item["id"].get<std::string>());
  }
  // Compared as sets of ids, so order does not count and an adapter listed twice would not show.
  // The expected side is read in the test's own process, which must therefore see the same
  // adapters as the engine.
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(listed.count("lo"), 0u);
}

TEST_F(NetMethods, InterfacesIgnoreParams) {
  auto reply = call("net.interfaces", json::Value{{"x", 1}});
  EXPECT_TRUE(reply["result"].is_array()) << reply.dump();
}

}  // namespace
}  // namespace orvane::test
