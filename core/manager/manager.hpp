#pragma once
// The engine object: owns the state every request and loop shares. It grows with the engine; today it
// holds the database and settings, the event channel, the running-transfer table, the blocking pool
// and the shutdown token.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/blocking.hpp"
#include "core/async/broadcast.hpp"
#include "core/async/cancel.hpp"
#include "core/db/database.hpp"
#include "core/net/http_client.hpp"
#include "core/policy.hpp"
#include "core/settings/store.hpp"
#include "platform/credentials.hpp"
#include "proto/events.hpp"

namespace orvane::core {

inline constexpr std::size_t kEventCapacity = 1024;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // `locks` are fixed for the process; the database is migrated already.
  Manager(boost::asio::any_io_executor executor, std::filesystem::path data_dir, Database db, const PolicyLocks& locks,
          std::unique_ptr<platform::CredentialStore> credentials);

  // Start-up steps that may fail: a locked main-queue concurrency goes into the builtin queue.
  proto::Result<void> start_up();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  boost::asio::any_io_executor executor() const { return executor_; }
  BlockingPool& blocking() { return blocking_; }

  // Runs `f` with the database while holding its lock: one statement or a short sequence, never a
  // wait.
  template <class F>
  decltype(auto) with_database(F&& f) {
    std::lock_guard lock(db_mutex_);
    return std::forward<F>(f)(db_);
  }

  SettingsStore& settings() { return settings_; }
  // Every settings change goes through here: stores the values (all or nothing), then announces
  // them in one "settings.changed".
  proto::Result<proto::SettingsMap> set_settings(const proto::SettingsMap& values);
  // The follow-up of a successful store, for callers that stored through `settings()` directly.
  void settings_stored(const proto::SettingsMap& stored);

  // The shared HTTP client of the current network settings; a holder keeps the one it got.
  net::SharedHttpClient http_client() const;
  // Builds the client anew from the stored settings (network settings changed, the interface's
  // address changed).
  void rebuild_http_client();

  // Sends one event to every listener; nobody listening is fine.
  void emit(proto::Event event);
  BroadcastChannel<proto::Event>& events() { return events_; }

  // Cancelled when the engine is to stop; ends the main loop and every long-lived task.
  const CancellationToken& shutdown_token() const { return shutdown_; }
  bool shutting_down() const { return shutting_down_.load(); }
  // Marks the engine as stopping, cancels every running transfer, waits until none runs (50 ms
  // checks, at most 100) and then cancels the shutdown token.
  boost::asio::awaitable<void> shutdown();

  // The time of the last "system.uiReady", none before the first.
  std::optional<std::int64_t> ui_ready_at() const;
  void mark_ui_ready();

  // The running-transfer table: one cancellation token per download id.
  void add_running(const std::string& id, CancellationToken token);
  void remove_running(const std::string& id);
  std::size_t running_count() const;

 private:
  boost::asio::any_io_executor executor_;
  std::filesystem::path data_dir_;
  Database db_;
  std::mutex db_mutex_;
  std::unique_ptr<platform::CredentialStore> credentials_;
  SettingsStore settings_;
  BlockingPool blocking_{4};
  BroadcastChannel<proto::Event> events_{kEventCapacity};
  CancellationToken shutdown_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<std::int64_t> ui_ready_at_{0};
  mutable std::mutex running_mutex_;
  std::map<std::string, CancellationToken> running_;
  mutable std::shared_mutex http_mutex_;
  net::SharedHttpClient http_;
};

std::int64_t unix_millis();

}  // namespace orvane::core
