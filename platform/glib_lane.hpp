#pragma once
// One lane for every GLib, GIO and libsecret call of the process. Their first use sets up shared
// state (the type system, GIO's modules, the buses) that two threads starting it at once can
// deadlock on: a keyring read beside the network monitor's first answer hung the engine's stop.
// Calls through the lane run one at a time, whichever thread makes them.

#include <mutex>
#include <utility>

namespace orvane::platform {

// Recursive, so a lane call that ends up in another one on the same thread does not stop.
std::recursive_mutex& glib_lane();

// Runs `f` (which may block) holding the lane; gives what it gives.
template <class F>
decltype(auto) on_glib_lane(F&& f) {
  std::lock_guard lock(glib_lane());
  return std::forward<F>(f)();
}

}  // namespace orvane::platform
