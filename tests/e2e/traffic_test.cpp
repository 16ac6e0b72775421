// Traffic quotas and statistics through the engine's socket, on a real download from a local nginx
// that holds the connection to a fixed rate: the quota warns, pauses the download at its limit and
// lets it go again once raised, and "quota.get" and "stats.get" count the bytes that arrived.

#include <filesystem>

#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/nginx.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Downloads from a throttled nginx so that the monthly quota is crossed at a predictable pace. The
// 32 MiB file would take about 64 seconds at 512 KiB/s, while the 2 MiB limit is reached after
// about 4, so the pause falls well before the end. The first test follows one download through its
// events, compares the engine's counters while it is paused, then raises the limit to see it
// continue. The second starts no download and checks which method names and period forms are
// accepted.
constexpr std::uint64_t kRate = 512 * 1024;  // bytes per second, one connection
constexpr std::uint64_t kLimit = 2 * 1024 * 1024;

class Traffic : public EngineRpc {
 protected:
  void SetUp() override {
    dl_ = box_.root() / "dl";
    fs::create_directories(dl_);
    EngineRpc::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    nginx_.put("big.bin", fixture_bytes(0, 32u << 20));
  }

  // The type is tested first, so "download" is looked up only in an event of that type.
  bool state_event(const json::Value& e, const std::string& id, std::string_view state) {
    return e["type"] == "download.updated" && e["download"]["id"] == id && e["download"]["state"] == state;
  }

  fs::path dl_;
  // Has to match kRate, which bounds the uncounted bytes in the first test.
  Nginx nginx_{"512k"};
};

TEST_F(Traffic, AQuotaWarnsPausesAtItsLimitAndResumesWhenRaised) {
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"speed.quota", kLimit}}}})["result"]["ok"], true);
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  std::vector<json::Value> seen;
  auto added = call("download.add", json::Value{{"url", nginx_.url("/big.bin")}, {"dir", dl_.string()}, {"connections", 1}}, &seen);
  const std::string id = added["result"].value("id", "");
  ASSERT_FALSE(id.empty()) << added.dump();

  ASSERT_TRUE(seen_or_await(seen, [](const json::Value& e) { return e["type"] == "quota.warning"; }));
  ASSERT_TRUE(seen_or_await(seen, [&](const json::Value& e) { return state_event(e, id, "paused"); }));
  std::size_t warnings = 0;
  for (const auto& e : seen) {
    if (e["type"] != "quota.warning") continue;
    ++warnings;
    // Integer division comes first: 2097152 / 10 * 8 gives 1677720, just under four fifths of the
    // limit.
    EXPECT_GE(e["used"].get<std::uint64_t>(), kLimit / 10 * 8);
    EXPECT_EQ(e["limit"], kLimit);
    EXPECT_EQ(e["window"], "monthly");
  }
  EXPECT_EQ(warnings, 1u);

  const auto quota = call("quota.get", json::Value{{"anything", 1}})["result"];
  const auto arrived = call("download.get", json::Value{{"id", id}})["result"]["downloaded"].get<std::uint64_t>();
  EXPECT_EQ(quota["paused"], true);
  EXPECT_EQ(quota["monthly_limit"], kLimit);
  EXPECT_EQ(quota["window_limit"], nullptr);
  const auto used = quota["monthly_used"].get<std::uint64_t>();
  EXPECT_GE(used, kLimit);
  EXPECT_LT(arrived, 32u << 20) << "paused before the end";
  // The speed loop samples every 250 ms: what came after its last sample before the pause (and,
  // on a busy machine, a late tick's worth) is not counted.
  EXPECT_LE(used, arrived);
  // One second at full rate is four 250 ms samples. The operands are unsigned, so a used above
  // arrived would wrap round and fail here too.
  EXPECT_LE(arrived - used, kRate) << "used " << used << ", arrived " << arrived;
  EXPECT_EQ(quota["window_used"], used);

  const auto stats = call("stats.get", json::Value{{"period", "daily"}, {"category", "video"}})["result"];
  EXPECT_EQ(stats["period"], "daily");
  EXPECT_EQ(stats["buckets"].size(), 30u);
  EXPECT_EQ(stats["total_bytes"], used) << "both are fed the same seconds";
  // The last two of the 30 days are added together because midnight may pass during the download
  // and split its bytes between them.
  EXPECT_EQ(stats["buckets"].back()["bytes"].get<std::uint64_t>() + stats["buckets"][28]["bytes"].get<std::uint64_t>(), used);
  EXPECT_GT(stats["avg_speed"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(stats["quota"], quota);
  // The download is paused, not completed, so no file is counted yet.
  EXPECT_EQ(stats["total_files"], 0u);

  // Drops the events from before the pause, or an earlier "downloading" one could satisfy the wait
  // below.
  seen.clear();
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"speed.quota", 1ull << 40}}}}, &seen)["result"]["ok"], true);
  ASSERT_TRUE(seen_or_await(seen, [&](const json::Value& e) { return state_event(e, id, "downloading"); }));
  EXPECT_EQ(call("quota.get", nullptr)["result"]["paused"], false);
  (void)call("download.pause", json::Value{{"ids", {id}}});
}

TEST_F(Traffic, UnknownNamesAndBadPeriodsAreRefused) {
  struct Case {
    const char* method;
    json::Value params;
    int code;
  };
  const std::vector<Case> cases = {
      {"stats.list", nullptr, -32601},
      {"quota.set", nullptr, -32601},
      {"stats.get", json::Value{{"period", "yearly"}}, -32602},
      {"stats.get", json::Value{{"period", "Daily"}}, -32602},
  };
  for (const auto& c : cases) {
    const auto reply = call(c.method, c.params);
    EXPECT_EQ(reply["error"]["code"], c.code) << c.method << " " << reply.dump();
  }
  const auto bad = call("stats.list", nullptr);
  EXPECT_EQ(bad["error"]["message"], "unknown method: stats.list");
  // The period may also come as an object whose single key is the name; below it is given by
  // position in an array, then left out, which means daily.
  const auto weekly = call("stats.get", json::Value{{"period", {{"weekly", nullptr}}}})["result"];
  EXPECT_EQ(weekly["period"], "weekly");
  EXPECT_EQ(weekly["buckets"].size(), 12u);
  EXPECT_EQ(call("stats.get", json::Value::array({"monthly"}))["result"]["period"], "monthly");
  EXPECT_EQ(call("stats.get", nullptr)["result"]["period"], "daily");
}

}  // namespace
}  // namespace orvane::test
