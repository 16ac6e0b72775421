#include "core/power/power.hpp"

#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvane::core {
namespace {

constexpr std::int64_t kWakeEarly = 60;

}  // namespace

KeepAwake::KeepAwake(std::shared_ptr<platform::PowerBackend> backend) : backend_(std::move(backend)) {
  thread_ = std::thread([this] { run(); });
}

KeepAwake::~KeepAwake() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void KeepAwake::send(bool awake) {
  {
    std::lock_guard lock(mutex_);
    values_.push_back(awake);
  }
  ready_.notify_one();
}

void KeepAwake::run() {
  for (;;) {
    bool awake = false;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return closed_ || !values_.empty(); });
      if (values_.empty()) break;
      awake = values_.front();
      values_.pop_front();
    }
    backend_->keep_awake(awake);
  }
  // Nothing keeps the computer awake once the engine is gone.
  backend_->keep_awake(false);
}

void SystemWakeAlarm::arm(std::optional<std::int64_t> start) {
  const auto due = start ? std::optional(*start - kWakeEarly) : std::nullopt;
  std::lock_guard lock(mutex_);
  // Untouched counts as "none armed", so a first none changes nothing.
  if (due == armed_for_) return;
  // Stored before the alarm is touched: one that fails is not tried again until the start changes.
  armed_for_ = due;
  auto set = backend_->set_wake_alarm(due);
  if (!due) return;
  if (!set) {
    log::warn(log_target::kPower, "this computer cannot wake itself for scheduled downloads (wake timers are off or unsupported)",
              {{"error", set.error()}});
    return;
  }
  log::info(log_target::kPower, "wake timer armed for the next scheduled start", {log::num("at", *due + kWakeEarly)});
}

platform::PowerResult power_action(platform::PowerBackend& backend, std::string_view name) {
  if (name == "sleep") return backend.request(platform::PowerRequest::Suspend);
  if (name == "hibernate") return backend.request(platform::PowerRequest::Hibernate);
  if (name == "shutdown") return backend.request(platform::PowerRequest::PowerOff);
  return {};
}

}  // namespace orvane::core
