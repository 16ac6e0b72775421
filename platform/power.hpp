#pragma once
// The computer's power management as the engine needs it: hold off system sleep while downloads
// run, an absolute wake-up alarm before a scheduled start, and suspend, hibernate and power-off
// requests. `SystemPower` speaks to systemd-logind over D-Bus and arms a CLOCK_REALTIME_ALARM
// timerfd; tests use a recording fake.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace orvane::platform {

// Why a request failed, in the system's words.
using PowerResult = std::expected<void, std::string>;

enum class PowerRequest : std::uint8_t { Suspend, Hibernate, PowerOff };

class PowerBackend {
 public:
  virtual ~PowerBackend() = default;
  // Holds (true) or releases (false) the sleep inhibitor; called once a second, also unchanged.
  virtual void keep_awake(bool on) = 0;
  // Arms the wake alarm for `due` (Unix seconds, UTC), or cancels it with none. An error means the
  // computer cannot wake itself (no alarm clock, no permission).
  virtual PowerResult set_wake_alarm(std::optional<std::int64_t> due) = 0;
  virtual PowerResult request(PowerRequest request) = 0;
};

// Does nothing and always succeeds: the engine before a real backend is chosen.
class NoPower final : public PowerBackend {
 public:
  void keep_awake(bool) override {}
  PowerResult set_wake_alarm(std::optional<std::int64_t>) override { return {}; }
  PowerResult request(PowerRequest) override { return {}; }
};

// logind on the system bus (no logind: keep-awake is a no-op and requests fail with its error) and
// a timerfd alarm created on first use.
class SystemPower final : public PowerBackend {
 public:
  SystemPower();
  SystemPower(const SystemPower&) = delete;
  SystemPower& operator=(const SystemPower&) = delete;
  ~SystemPower() override;

  void keep_awake(bool on) override;
  PowerResult set_wake_alarm(std::optional<std::int64_t> due) override;
  PowerResult request(PowerRequest request) override;

 private:
  int inhibitor_fd_ = -1;  // the logind lock while held
  int alarm_fd_ = -1;
  bool alarm_tried_ = false;
  std::string alarm_error_;  // why the alarm could not be made
};

}  // namespace orvane::platform
