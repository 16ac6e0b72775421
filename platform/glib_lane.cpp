#include "platform/glib_lane.hpp"

namespace orvane::platform {

std::recursive_mutex& glib_lane() {
  // Never destroyed: a pool thread may still be in a call while the process exits.
  static auto* lane = new std::recursive_mutex;
  return *lane;
}

}  // namespace orvane::platform
