#include <fstream>

#include <gtest/gtest.h>

#include "core/manager/smart_speed.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core {
namespace {

// Feeds one-second samples: the engine's own bytes and what else crossed the interfaces.
class Traffic {
 public:
  explicit Traffic(SmartSpeed& rule) : rule_(rule) { EXPECT_FALSE(rule_.sample(counters_, 0)); }

  // The interfaces saw the engine's bytes with their overhead plus `other_down` and `up`.
  bool second(std::uint64_t own, std::uint64_t other_down, std::uint64_t up = 0) {
    counters_.received += own + own / 16 + other_down;
    counters_.sent += up;
    return rule_.sample(counters_, own);
  }

 private:
  SmartSpeed& rule_;
  platform::ByteCounters counters_{5'000'000, 9'000};
};

TEST(SmartSpeed, ThreeBusySecondsCapAtThirtyPercentOfThePeak) {
  struct Case {
    std::uint64_t peak;
    std::uint64_t cap;  // 0: none set
  };
  const std::vector<Case> cases = {{1'000'000, 300'000}, {200'000, 65'536}, {100'000, 0}};
  for (const auto& c : cases) {
    SmartSpeed rule;
    Traffic t(rule);
    EXPECT_FALSE(t.second(c.peak, 300'000)) << c.peak;
    EXPECT_FALSE(t.second(c.peak, 300'000)) << c.peak;
    EXPECT_EQ(t.second(c.peak, 300'000), c.cap != 0) << c.peak;
    EXPECT_EQ(rule.limit(), c.cap) << c.peak;
  }
}

TEST(SmartSpeed, TenQuietSecondsReleaseTheCapExactlyOnce) {
  SmartSpeed rule;
  Traffic t(rule);
  for (int i = 0; i < 3; ++i) t.second(1'000'000, 300'000);
  ASSERT_EQ(rule.limit(), 300'000u);
  // Capped, still busy: the cap stays where it is.
  EXPECT_FALSE(t.second(1'000'000, 300'000));
  EXPECT_EQ(rule.limit(), 300'000u);
  // The window still averages busy seconds in, yet below the threshold: each counts as quiet.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(t.second(250'000, 0)) << i;
  EXPECT_TRUE(t.second(250'000, 0));
  EXPECT_EQ(rule.limit(), 0u);
  EXPECT_FALSE(t.second(250'000, 0));
}

TEST(SmartSpeed, UpstreamBeyondTheAllowance) {
  // own / 32 + 2048 of the sent bytes belong to the engine.
  constexpr std::uint64_t own = 320'000;
  constexpr std::uint64_t allowance = own / 32 + 2048;
  struct Case {
    std::uint64_t up;
    bool capped;
  };
  for (const auto& c : std::vector<Case>{{allowance + 16'384, false}, {allowance + 16'385, true}}) {
    SmartSpeed rule;
    Traffic t(rule);
    for (int i = 0; i < 3; ++i) t.second(own, 0, c.up);
    EXPECT_EQ(rule.limit() != 0, c.capped) << c.up;
  }
}

TEST(SmartSpeed, TheFirstSampleOnlyRecordsAndUnreadableCountersChangeNothing) {
  SmartSpeed fresh;
  EXPECT_FALSE(fresh.sample(platform::ByteCounters{1, 1}, 1'000'000));
  EXPECT_FALSE(fresh.sample(std::nullopt, 1'000'000));
  EXPECT_EQ(fresh.limit(), 0u);

  SmartSpeed rule;
  Traffic t(rule);
  t.second(1'000'000, 300'000);
  t.second(1'000'000, 300'000);
  EXPECT_FALSE(rule.sample(std::nullopt, 1'000'000));  // not a sample: the busy run goes on
  EXPECT_TRUE(t.second(1'000'000, 300'000));
  EXPECT_TRUE(rule.reset());
  EXPECT_EQ(rule.limit(), 0u);
  EXPECT_FALSE(rule.reset());
  // Turned on again, it starts from nothing.
  EXPECT_FALSE(rule.sample(platform::ByteCounters{0, 0}, 1'000'000));
}

TEST(SysfsCounters, SumsPhysicalInterfacesThatAreUp) {
  orvane::test::TempDir root("orvane-sysnet-");
  struct Iface {
    const char* name;
    bool device;
    const char* state;
    const char* type;
    std::uint64_t rx, tx;
  };
  const std::vector<Iface> ifaces = {
      {"eth0", true, "up", "1", 1000, 10},      {"wlan0", true, "up", "1", 500, 5},
      {"eth1", true, "down", "1", 7000, 70},    {"veth0", false, "up", "1", 9000, 90},
      {"lo", true, "up", "772", 11000, 110},
  };
  for (const auto& i : ifaces) {
    const auto dir = root.path() / i.name;
    std::filesystem::create_directories(dir / "statistics");
    if (i.device) std::filesystem::create_directories(dir / "device");
    std::ofstream(dir / "operstate") << i.state << "\n";
    std::ofstream(dir / "type") << i.type << "\n";
    std::ofstream(dir / "statistics" / "rx_bytes") << i.rx << "\n";
    std::ofstream(dir / "statistics" / "tx_bytes") << i.tx << "\n";
  }
  platform::SysfsCounters counters(root.path());
  EXPECT_EQ(counters.read(), (platform::ByteCounters{1500, 15}));
  platform::SysfsCounters missing(root.path() / "nothing");
  EXPECT_EQ(missing.read(), std::nullopt);
}

}  // namespace
}  // namespace orvane::core
