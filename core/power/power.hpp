#pragma once
// The engine's side of power management: the keep-awake thread fed once a second, the wake timer
// armed 60 s before the next scheduled start, and the end-of-queue power actions by name.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/power.hpp"

namespace orvane::core {

// One thread owns every keep-awake call: the inhibitor is held by the thread that took it.
class KeepAwake {
 public:
  explicit KeepAwake(std::shared_ptr<platform::PowerBackend> backend);
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  // Closes the channel; the thread ends after the value it is handling.
  ~KeepAwake();

  // Never blocks: the value is handed to the thread.
  void send(bool awake);

 private:
  void run();

  std::shared_ptr<platform::PowerBackend> backend_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<bool> values_;
  bool closed_ = false;
  std::thread thread_;
};

// The system's wake alarm: wakes the computer 60 s before a scheduled start. The alarm changes only
// when the start does.
class SystemWakeAlarm {
 public:
  explicit SystemWakeAlarm(std::shared_ptr<platform::PowerBackend> backend) : backend_(std::move(backend)) {}

  // `start` in Unix seconds (UTC), or none: no schedule will start a queue.
  void arm(std::optional<std::int64_t> start);

 private:
  std::shared_ptr<platform::PowerBackend> backend_;
  std::mutex mutex_;
  std::optional<std::int64_t> armed_for_;  // the due time last handed over
};

// "sleep", "hibernate" and "shutdown" (exact names); any other name does nothing and succeeds.
platform::PowerResult power_action(platform::PowerBackend& backend, std::string_view name);

}  // namespace orvane::core
