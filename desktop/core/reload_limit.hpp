#pragma once
// How often a window's page may be loaded again after its web process ended: a page that keeps
// crashing its process would otherwise be reloaded in a loop and never tell the user.

#include <chrono>
#include <cstddef>
#include <deque>

namespace orvane::desktop {

class ReloadLimit {
 public:
  using Clock = std::chrono::steady_clock;

  ReloadLimit(std::size_t most, Clock::duration window) : most_(most), window_(window) {}

  // True, and counted, when fewer than `most` reloads fell in the `window` up to `now`.
  bool allow(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= window_) recent_.pop_front();
    if (recent_.size() >= most_) return false;
    recent_.push_back(now);
    return true;
  }

  // The user asked for the page again: the count starts afresh.
  void reset() { recent_.clear(); }

 private:
  std::size_t most_;
  Clock::duration window_;
  std::deque<Clock::time_point> recent_;
};

}  // namespace orvane::desktop
