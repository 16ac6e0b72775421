#pragma once
// The one rule that picks the video rendition: among HLS variants and among the video
// representations of a DASH period.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/streams/plan.hpp"

namespace orvane::core::streams {

// The position of the greatest (height, bandwidth) pair of height 1 to `max_height`; when none
// fits, the smallest of known height. Without any known height: the greatest bandwidth. Among
// equal pairs the last wins, except for the smallest, where the first does. None only for an
// empty list.
std::optional<std::size_t> choose_variant(std::span<const VariantCandidate> candidates,
                                          std::optional<std::uint32_t> max_height);

}  // namespace orvane::core::streams
