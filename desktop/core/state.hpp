#pragma once
// The two objects of shared state: the engine connection and the shell's own fields. Each lock
// guards one field and is held only for one copy, swap, insert or take.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/json/json.hpp"
#include "desktop/core/shell_port.hpp"
#include "proto/client/ipc_client.hpp"

namespace orvane::desktop {

class Engine {
 public:
  // The current subscribed connection, or none; a call holds its own reference.
  std::shared_ptr<proto::IpcClient> client() const {
    std::lock_guard lock(mutex_);
    return client_;
  }
  void set_client(std::shared_ptr<proto::IpcClient> client) {
    std::shared_ptr<proto::IpcClient> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(client_, std::move(client));
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<proto::IpcClient> client_;
};

struct PopupEntry {
  json::Value payload;
  std::optional<Point> position;  // physical
};

// A text under its own lock.
class LockedText {
 public:
  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<std::string> copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

class Shell {
 public:
  explicit Shell(bool autostarted) : autostarted(autostarted) {}

  LockedText pending_link;  // the start-up deep link, taken once
  LockedText offered_link;  // the clip window's link, copied on every ask

  std::atomic<std::uint64_t> popup_counter{0};

  void put_popup(const std::string& label, PopupEntry entry) {
    std::lock_guard lock(popups_mutex_);
    popups_.insert_or_assign(label, std::move(entry));
  }
  std::optional<PopupEntry> take_popup(const std::string& label) {
    std::lock_guard lock(popups_mutex_);
    auto it = popups_.find(label);
    if (it == popups_.end()) return std::nullopt;
    PopupEntry entry = std::move(it->second);
    popups_.erase(it);
    return entry;
  }

  // Kept for the settings part: what it applied last, and whether it ran once.
  std::mutex applied_settings_mutex;
  std::map<std::string, json::Value> applied_settings;
  std::atomic<bool> settings_applied_once{false};

  const bool autostarted;

 private:
  std::mutex popups_mutex_;
  std::unordered_map<std::string, PopupEntry> popups_;
};

}  // namespace orvane::desktop
