/*
 * Estimates from the interface counters how much traffic is not the engine's own, and turns that
 * into a cap on the engine's speed. Each sample puts the change since the last one into a short
 * window, takes the averages, subtracts the engine's share and counts busy or quiet samples in a
 * row; those counts set or lift the cap. One mutex guards all of this state.
 */
#include "core/manager/smart_speed.hpp"

#include <algorithm>
#include <utility>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvane::core {
namespace {

constexpr std::size_t kSampleWindow = 5;
constexpr std::size_t kHistoryWindow = 10;
constexpr std::uint64_t kBusyDown = 262'144;
constexpr std::uint64_t kBusyUp = 16'384;
constexpr std::uint32_t kBusyToCap = 3;
constexpr std::uint32_t kQuietToRelease = 10;
constexpr std::uint64_t kMinPeak = 131'072;
constexpr std::uint64_t kMinCap = 65'536;

// Stops at 0: a counter that went backwards would otherwise wrap round to a huge difference.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

template <class T>
void push(std::deque<T>& window, T value, std::size_t size) {
  window.push_back(value);
  if (window.size() > size) window.pop_front();
}

}  // namespace

bool SmartSpeed::sample(std::optional<platform::ByteCounters> counters, std::uint64_t own) {
  if (!counters) return false;
  std::lock_guard lock(mutex_);
  const auto previous = std::exchange(last_, counters);
  if (!previous) return false;  // the first sample only records the counters

  push(samples_, SmartSample{minus(counters->received, previous->received), minus(counters->sent, previous->sent), own},
       kSampleWindow);
  SmartSample sum;
  for (const auto& s : samples_) {
    sum.received += s.received;
    sum.sent += s.sent;
    sum.own += s.own;
  }
  const std::uint64_t n = samples_.size();
  const std::uint64_t rx = sum.received / n;
  const std::uint64_t tx = sum.sent / n;
  const std::uint64_t own_avg = sum.own / n;
  // The engine's own bytes plus a sixteenth of protocol overhead came in; its requests and
  // acknowledgements went out.
  const std::uint64_t other_down = minus(rx, own_avg + own_avg / 16);
  // For an own average of 1,600,000 this takes off 52,048 (50,000 + 2,048).
  const std::uint64_t other_up = minus(tx, own_avg / 32 + 2048);
  log::debug(log_target::kManager, "smart speed sample",
             {log::num("rx", rx), log::num("tx", tx), log::num("own", own_avg), log::num("other_down", other_down),
              log::num("other_up", other_up), log::num("cap", cap_)});

  if (cap_ == 0) push(history_, own, kHistoryWindow);
  // Either direction alone makes a sample busy, and one sample of the other kind sets the run back
  // to zero.
  if (other_down > kBusyDown || other_up > kBusyUp) {
    ++busy_;
    quiet_ = 0;
  } else {
    ++quiet_;
    busy_ = 0;
  }
  const bool trigger = busy_ >= kBusyToCap;
  const bool release = quiet_ >= kQuietToRelease;

  if (!history_.empty()) {
    const std::uint64_t peak = *std::max_element(history_.begin(), history_.end());
    if (peak > kMinPeak && cap_ == 0 && trigger) {
      // A peak of 1,000,000 gives a cap of 300,000; a peak of 200,000 would give 60,000 and is
      // raised to 65,536.
      cap_ = std::max(static_cast<std::uint64_t>(0.3 * static_cast<double>(peak)), kMinCap);
      return true;
    }
    if (cap_ != 0 && release) {
      cap_ = 0;
      // The next cap is then measured only against speeds seen after this one was lifted.
      history_.clear();
      return true;
    }
    return false;
  }
  if (cap_ != 0 && release) {
    cap_ = 0;
    return true;
  }
  return false;
}

bool SmartSpeed::reset() {
  std::lock_guard lock(mutex_);
  const bool had_cap = cap_ != 0;
  last_.reset();
  samples_.clear();
  history_.clear();
  cap_ = 0;
  busy_ = 0;
  quiet_ = 0;
  return had_cap;
}

std::uint64_t SmartSpeed::limit() const {
  std::lock_guard lock(mutex_);
  return cap_;
}

}  // namespace orvane::core
