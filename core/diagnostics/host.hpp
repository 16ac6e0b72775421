#pragma once
// What the log store and the support report use of the engine: the database under its lock, an
// event sink, the settings and the clock. The manager provides one (core/manager/diagnostics_host);
// tests provide their own over a database of their own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/json/json.hpp"
#include "core/db/database.hpp"
#include "core/settings/reader.hpp"
#include "proto/error.hpp"
#include "proto/events.hpp"
#include "proto/records.hpp"

namespace orvane::core {

class DiagnosticsHost : public SettingReader {
 public:
  virtual ~DiagnosticsHost() = default;

  // Runs `step` with the database while holding its lock: one statement or a short sequence.
  virtual void with_database(const std::function<void(Database&)>& step) = 0;
  // Sends one event to every listener; nobody listening is fine.
  virtual void emit(proto::Event event) = 0;
  // One effective setting; null for an unknown key or a database failure.
  json::Value setting(std::string_view key) const override = 0;
  // Every effective setting, for the support report.
  virtual proto::Result<proto::SettingsMap> settings() const = 0;
  virtual const std::filesystem::path& data_dir() const = 0;
  // Milliseconds since the Unix epoch, by the engine's clock.
  virtual std::int64_t unix_millis() const = 0;
};

}  // namespace orvane::core
