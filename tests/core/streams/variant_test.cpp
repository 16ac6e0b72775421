// The variant choice: heights under a limit, bandwidth as the tie-break, unknown heights.

#include <gtest/gtest.h>

#include "core/streams/variant.hpp"

namespace orvane::test {
namespace {

using core::streams::VariantCandidate;

TEST(ChooseVariantTest, Table) {
  struct Case {
    std::string name;
    std::vector<VariantCandidate> candidates;
    std::optional<std::uint32_t> max_height;
    std::optional<std::size_t> chosen;
  };
  // A candidate is a height and a bandwidth, with a height of 0 for unknown; the expected result
  // is an index into the list.
  const std::vector<VariantCandidate> ladder = {{360, 1}, {720, 2}, {1080, 3}};
  // Ties go opposite ways. Among candidates that fit, the greatest pair of height and bandwidth
  // wins and the later of equals is taken; when none fits, the smallest pair wins and the first of
  // equals is taken. With a maximum of 720, {1080, 9}, {2160, 1}, {1080, 4} gives index 2, since 4
  // is below 9. Unknown heights are passed over while any known one exists, even one above the
  // maximum, and otherwise the highest bandwidth decides.
  const std::vector<Case> cases = {
      {"no maximum: the tallest", ladder, std::nullopt, 2},
      {"the tallest under the maximum", ladder, 720, 1},
      {"nothing fits: the smallest", ladder, 240, 0},
      {"a maximum of 0 fits nothing", ladder, 0, 0},
      {"out of order", {{1080, 3}, {360, 1}, {720, 2}}, 800, 2},
      {"equal heights: the higher bandwidth", {{720, 2000000}, {720, 3000000}}, 1080, 1},
      {"equal pairs: the later", {{720, 2000000}, {720, 2000000}}, 1080, 1},
      {"equal pairs without a maximum: the later", {{720, 5}, {720, 5}, {480, 9}}, std::nullopt, 1},
      {"unknown heights lose to known ones", {{0, 9000000}, {720, 1000000}}, std::nullopt, 1},
      {"unknown heights never fit", {{0, 9000000}, {720, 1000000}}, 480, 1},
      {"all unknown: the highest bandwidth", {{0, 5}, {0, 7}}, 480, 1},
      {"all unknown, equal bandwidths: the later", {{0, 7}, {0, 7}, {0, 3}}, std::nullopt, 1},
      {"nothing fits, equal smallest pairs: the first", {{1080, 4}, {1080, 4}}, 720, 0},
      {"nothing fits: the smallest pair, bandwidth counts", {{1080, 9}, {2160, 1}, {1080, 4}}, 720, 2},
      {"one entry", {{0, 0}}, 1, 0},
      {"empty", {}, 720, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::streams::choose_variant(c.candidates, c.max_height), c.chosen) << c.name;
  }
}

}  // namespace
}  // namespace orvane::test
