/*
 * Picks one candidate by position, ranking by height first and bandwidth second, with fallbacks
 * for unknown heights and for a limit that nothing meets.
 */
#include "core/streams/variant.hpp"

#include <algorithm>
#include <utility>

namespace orvane::core::streams {
namespace {

// Pairs compare by their first member, then the second: (1080, 2) beats (720, 9).
std::pair<std::uint32_t, std::uint64_t> pair_of(const VariantCandidate& c) { return {c.height, c.bandwidth}; }

// The greatest pair among those `fits` accepts, the last of equal ones.
template <class Fits>
std::optional<std::size_t> greatest(std::span<const VariantCandidate> candidates, Fits fits) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!fits(candidates[i])) continue;
    // The >= lets a later equal pair replace the earlier one.
    if (!best || pair_of(candidates[i]) >= pair_of(candidates[*best])) best = i;
  }
  return best;
}

}  // namespace

std::optional<std::size_t> choose_variant(std::span<const VariantCandidate> candidates,
                                          std::optional<std::uint32_t> max_height) {
  const bool heights_known =
      std::any_of(candidates.begin(), candidates.end(), [](const VariantCandidate& c) { return c.height != 0; });
  // All heights are 0 here, so bandwidth alone decides; an empty list also ends here, with none.
  if (!heights_known) return greatest(candidates, [](const VariantCandidate&) { return true; });
  const auto known = [](const VariantCandidate& c) { return c.height != 0; };
  if (!max_height) return greatest(candidates, known);
  // With heights 1080 and 480, a limit of 720 picks 480; a limit of 360 fits neither and falls
  // through to the smallest, again 480.
  if (auto fitting = greatest(candidates, [&](const VariantCandidate& c) { return known(c) && c.height <= *max_height; })) {
    return fitting;
  }
  // Nothing fits: the smallest known pair, the first of equal ones.
  std::optional<std::size_t> smallest;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (known(candidates[i]) && (!smallest || pair_of(candidates[i]) < pair_of(candidates[*smallest]))) smallest = i;
  }
  return smallest;
}

}  // namespace orvane::core::streams
