#pragma once
// What the helper updates and status take from the engine, so they run against a fake in tests.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/json/json.hpp"
#include "async/asio.hpp"
#include "async/blocking.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "core/net/http_client.hpp"
#include "proto/events.hpp"

namespace orvane::core {

class HelperHost {
 public:
  virtual ~HelperHost() = default;
  virtual const std::filesystem::path& data_dir() const = 0;
  // The current shared client; an operation keeps the one it took at its start.
  virtual net::SharedHttpClient http_client() const = 0;
  // The effective value of a settings key; null when it has none.
  virtual json::Value setting(std::string_view key) const = 0;
  // Stores one setting and announces it like "settings.set"; false when it could not be stored.
  virtual bool store_setting(std::string_view key, json::Value value) = 0;
  virtual void emit(proto::Event event) = 0;
  // The engine's clock: `unix_millis` for the weekly check, `now` for progress throttling.
  virtual Timers& timers() = 0;
  // Where blocking disk work runs.
  virtual BlockingPool& blocking() = 0;
  // Cancelled when the engine begins to stop.
  virtual CancellationToken stop_token() const = 0;
  // Starts a task nobody awaits; it keeps what it needs alive itself.
  virtual void spawn(boost::asio::awaitable<void> task, std::string_view name) = 0;
};

}  // namespace orvane::core
