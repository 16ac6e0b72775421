#pragma once
// "media.extract", what a video page offers, and "media.add", its video or the chosen entries of
// its playlist as media downloads.

#include "core/rpc/method.hpp"

namespace orvane::core::rpc {

MethodRows media_methods();

}  // namespace orvane::core::rpc
