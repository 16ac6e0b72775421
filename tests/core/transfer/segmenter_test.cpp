#include <gtest/gtest.h>

#include "core/transfer/segmenter.hpp"
#include "tests/core/transfer/memory_opener.hpp"

namespace orvane::core::transfer {
namespace {

using test::kMiB;

TEST(SplitSegments, CutsIntoWholeUnitsUpToTheConnections) {
  struct Case {
    std::uint64_t size;
    std::uint64_t connections;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  const std::vector<Case> cases = {
      {0, 8, {}},
      {1, 8, {{0, 0}}},
      {2097152, 8, {{0, 2097151}}},
      {3 * kMiB, 8, {{0, 3 * kMiB - 1}}},
      {10 * kMiB, 0, {{0, 10 * kMiB - 1}}},
      {10 * kMiB, 8, {{0, 2 * kMiB - 1}, {2 * kMiB, 4 * kMiB - 1}, {4 * kMiB, 6 * kMiB - 1}, {6 * kMiB, 8 * kMiB - 1},
                      {8 * kMiB, 10 * kMiB - 1}}},
      {7340037, 8, {{0, 2446678}, {2446679, 4893357}, {4893358, 7340036}}},
  };
  for (const auto& c : cases) {
    const auto got = split_segments(c.size, c.connections);
    ASSERT_EQ(got.size(), c.ranges.size()) << c.size;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.ranges[i].first) << c.size << " #" << i;
      EXPECT_EQ(got[i].end, c.ranges[i].second) << c.size << " #" << i;
      EXPECT_EQ(got[i].done, 0u);
      EXPECT_FALSE(got[i].active);
    }
  }
  const auto eight = split_segments(104857600, 8);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight[1].start, 13107200u);
  EXPECT_EQ(split_segments(1073741824, 100).size(), 100u);  // not capped at the worker count
}

TEST(NextSegment, FreeWorkFirstThenStealsTheLargestLaterOnATie) {
  std::vector<Segment> list = {{0, 99, 100, false}, {100, 199, 10, false}, {200, 299, 0, false}};
  EXPECT_EQ(next_segment(list), 1u);  // the complete one is skipped
  EXPECT_EQ(next_segment(list), 2u);
  EXPECT_TRUE(list[1].active && list[2].active);

  // Everything active: the later of two equal segments is split, its holder keeps the lower half.
  std::vector<Segment> tie = {{0, 3 * kMiB - 1, 0, true}, {3 * kMiB, 6 * kMiB - 1, 0, true}};
  EXPECT_EQ(next_segment(tie), 2u);
  EXPECT_EQ(tie[1].end, 3 * kMiB + 3 * kMiB / 2 - 1);
  EXPECT_EQ(tie[2], (Segment{3 * kMiB + 3 * kMiB / 2, 6 * kMiB - 1, 0, true}));

  // An odd count leaves the upper half one byte larger; split from the next byte, not the start.
  std::vector<Segment> odd = {{0, 5 * kMiB, kMiB, true}};
  const std::uint64_t remaining = 4 * kMiB + 1;
  EXPECT_EQ(next_segment(odd), 1u);
  EXPECT_EQ(odd[0].end - odd[0].next() + 1, remaining / 2);
  EXPECT_EQ(odd[1].end - odd[1].start + 1, remaining / 2 + 1);
}

TEST(NextSegment, NothingWhenTooLittleIsLeftToSplit) {
  std::vector<Segment> list = {{0, 2097150, 0, true}};  // 2097151 bytes left
  EXPECT_EQ(next_segment(list), std::nullopt);
  EXPECT_EQ(list.size(), 1u);
  std::vector<Segment> done = {{0, 9, 10, false}};
  EXPECT_EQ(next_segment(done), std::nullopt);
  std::vector<Segment> empty;
  EXPECT_EQ(next_segment(empty), std::nullopt);
}

}  // namespace
}  // namespace orvane::core::transfer
