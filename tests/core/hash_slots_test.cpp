// The flat hash index under the name reservations: entries whose hashes collide, wrap around the
// end of the array or move back when another goes must stay found until they are erased.

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/manager/hash_slots.hpp"

namespace orvane::core {
namespace {

// Hashes that crowd a few places: one hash for all, different hashes with the same 32 bits
// kept, the same place with other bits kept, and places at the end of the array.
std::uint64_t crowded_hash(std::uint32_t pick) {
  switch (pick % 4) {
    case 0: return 42;
    case 1: return (std::uint64_t{pick} << 32) | pick;
    case 2: return std::uint64_t{pick} << 40;
    default: return 0xFFFF'FFFFu - pick % 3;
  }
}

TEST(HashSlots, CrowdedEntriesStayFoundUntilErased) {
  HashSlots index;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> live;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> gone;
  std::mt19937 random(7);  // a fixed seed: the same run every time
  const auto found = [&](const std::pair<std::uint64_t, std::uint32_t>& entry) {
    return index.find(entry.first, [&](std::uint32_t slot) { return slot == entry.second; }).has_value();
  };
  // Grows to a few hundred entries, falls to none, grows again: each slot number is used once, so
  // an erased one found again is a fault whatever its hash meets.
  int emptied = 0;
  for (std::uint32_t step = 0; step < 1600; ++step) {
    const bool grow = live.empty() || (step / 400 % 2 == 0 ? random() % 4 != 0 : random() % 4 == 0);
    if (grow) {
      live.emplace_back(crowded_hash(random() % 16), step);
      index.insert(live.back().first, live.back().second);
    } else {
      const auto at = live.begin() + static_cast<std::ptrdiff_t>(random() % live.size());
      index.erase(at->first, at->second);
      gone.push_back(*at);
      live.erase(at);
      index.erase(gone.back().first, gone.back().second);  // already gone: nothing happens
    }
    if (live.empty()) ++emptied;
    ASSERT_EQ(index.size(), live.size()) << step;
    for (const auto& entry : live) ASSERT_TRUE(found(entry)) << step;
    for (const auto& entry : gone) ASSERT_FALSE(found(entry)) << step;
  }
  EXPECT_GT(emptied, 0);
}

}  // namespace
}  // namespace orvane::core
