#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.hpp"

namespace orvane::base {
namespace {

// The generator is process-wide, so tests only move it a few milliseconds past the real clock;
// that keeps the clock check in V7FollowsTheSystemClock meaningful in any order.

int counter_of(const Uuid& id) { return (id.bytes()[6] & 0x0F) << 8 | id.bytes()[7]; }
int variant_of(const Uuid& id) { return id.bytes()[8] >> 6; }

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void expect_v7_layout(const Uuid& id) {
  EXPECT_EQ(id.version(), 7);
  EXPECT_EQ(variant_of(id), 0b10);
  const std::string text = id.to_string();
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-') << text;
    } else {
      EXPECT_TRUE((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')) << text;
    }
  }
  EXPECT_EQ(text[14], '7') << text;
  EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
}

TEST(Uuid, ReadsTheRfcExample) {
  // RFC 9562 appendix A.6.
  auto id = Uuid::parse("017F22E2-79B0-7CC3-98C4-DC0C0C07398F");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->unix_ms(), 0x017F22E279B0u);
  EXPECT_EQ(id->version(), 7);
  EXPECT_EQ(variant_of(*id), 0b10);
  EXPECT_EQ(id->to_string(), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  const Uuid::Bytes expected = {0x01, 0x7F, 0x22, 0xE2, 0x79, 0xB0, 0x7C, 0xC3,
                                0x98, 0xC4, 0xDC, 0x0C, 0x0C, 0x07, 0x39, 0x8F};
  EXPECT_EQ(id->bytes(), expected);
}

TEST(Uuid, NilIsAllZeros) {
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000"), Uuid());
}

TEST(Uuid, V7HasVersionVariantAndLayout) {
  for (int i = 0; i < 1000; ++i) expect_v7_layout(Uuid::v7());
  expect_v7_layout(Uuid::parse(new_id()).value());
}

TEST(Uuid, V7FollowsTheSystemClock) {
  const std::uint64_t before = now_ms();
  const Uuid id = Uuid::v7();
  // Never behind the clock; ahead only by what other ids in this process borrowed.
  EXPECT_GE(id.unix_ms(), before);
  EXPECT_LT(id.unix_ms(), before + 60'000);
}

TEST(Uuid, RandomBitsDiffer) {
  std::set<std::vector<std::uint8_t>> tails;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::v7();
    tails.emplace(id.bytes().begin() + 8, id.bytes().end());
  }
  EXPECT_EQ(tails.size(), 1000u);
}

TEST(Uuid, ParseRoundTrips) {
  for (int i = 0; i < 100; ++i) {
    const Uuid id = Uuid::v7();
    auto back = Uuid::parse(id.to_string());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, id);
  }
  const std::string text = new_id();
  EXPECT_EQ(Uuid::parse(text)->to_string(), text);
}

TEST(Uuid, ParseAcceptsEitherCase) {
  const std::vector<std::string> texts = {
      "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
      "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B",
      "0190a1B2-c3D4-7e5F-8A9b-0c1D2e3F4a5B",
  };
  for (const auto& text : texts) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b") << text;
  }
}

TEST(Uuid, ParseRejectsOtherLayouts) {
  const std::vector<std::string> bad = {
      "",
      "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b",
      "{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}",
      "urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
      " 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
      "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b ",
      "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5",
      "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5bb",
      "0190a1b2c-3d4-7e5f-8a9b-0c1d2e3f4a5b",
      "0190a1b2-c3d47-e5f-8a9b-0c1d2e3f4a5b",
      "0190a1b2_c3d4_7e5f_8a9b_0c1d2e3f4a5b",
      "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g",
      "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a-b",
      "+190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
      "0x90a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
      std::string("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5\0", 36),
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(Uuid::parse(text)) << ::testing::PrintToString(text);
  }
}

TEST(Uuid, StrictlyIncreasingInByteAndTextOrder) {
  constexpr int kCount = 100'000;
  std::vector<Uuid> ids;
  ids.reserve(kCount);
  for (int i = 0; i < kCount; ++i) ids.push_back(Uuid::v7());
  for (int i = 1; i < kCount; ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << i;
    ASSERT_LT(ids[i - 1].to_string(), ids[i].to_string()) << i;
  }
}

TEST(Uuid, V7AtAnEarlierTimeStillSortsAfter) {
  const Uuid last = Uuid::v7();
  const std::vector<std::uint64_t> earlier = {last.unix_ms(), last.unix_ms() - 1, last.unix_ms() - 3'600'000, 0};
  Uuid prev = last;
  for (std::uint64_t ms : earlier) {
    const Uuid id = Uuid::v7_at(ms);
    EXPECT_GT(id, prev) << ms;
    EXPECT_GT(id.to_string(), prev.to_string()) << ms;
    EXPECT_EQ(id.unix_ms(), last.unix_ms()) << ms;
    EXPECT_EQ(counter_of(id), counter_of(prev) + 1) << ms;
    expect_v7_layout(id);
    prev = id;
  }
}

TEST(Uuid, V7AtALaterTimeUsesItWithAFreshCounter) {
  const std::uint64_t base = Uuid::v7().unix_ms() + 1;
  std::set<int> counters;
  Uuid prev;
  for (std::uint64_t k = 0; k < 20; ++k) {
    const Uuid id = Uuid::v7_at(base + k);
    EXPECT_EQ(id.unix_ms(), base + k);
    // Top bit clear leaves room for at least 2048 ids in the millisecond.
    EXPECT_LT(counter_of(id), 0x800);
    EXPECT_GT(id, prev);
    expect_v7_layout(id);
    counters.insert(counter_of(id));
    prev = id;
  }
  // The counter is seeded randomly, not reset to a constant.
  EXPECT_GT(counters.size(), 1u);
}

TEST(Uuid, CounterOverflowBorrowsTheNextMillisecond) {
  const std::uint64_t ms = Uuid::v7().unix_ms();
  // More than the 4096 values of the counter, all at one time.
  constexpr int kCount = 5000;
  std::vector<Uuid> ids;
  for (int i = 0; i < kCount; ++i) ids.push_back(Uuid::v7_at(ms));
  for (int i = 1; i < kCount; ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << i;
    ASSERT_EQ(ids[i].version(), 7) << i;
    ASSERT_EQ(variant_of(ids[i]), 0b10) << i;
  }
  EXPECT_EQ(ids.front().unix_ms(), ms);
  EXPECT_GT(ids.back().unix_ms(), ms);
  // Each borrowed millisecond holds at least 2048 ids.
  EXPECT_LE(ids.back().unix_ms(), ms + 2);
}

TEST(Uuid, IncreasingAndUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20'000;
  std::vector<std::vector<Uuid>> made(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&made, t] {
        made[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) made[t].push_back(Uuid::v7());
      });
    }
  }
  std::vector<Uuid> all;
  for (const auto& ids : made) {
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // Ids sharing a time differ in the counter, never only in the random tail.
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i - 1].unix_ms() == all[i].unix_ms()) {
      ASSERT_NE(counter_of(all[i - 1]), counter_of(all[i]));
    }
  }
}

}  // namespace
}  // namespace orvane::base
