#pragma once
// What the traffic quotas and the statistics use of the engine: the database under its lock, the
// settings, an event sink, the clock, the metered flag and the few download operations a quota
// pause needs. The manager provides one (core/manager/traffic_host); tests provide their own.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "core/db/database.hpp"
#include "core/settings/reader.hpp"
#include "proto/error.hpp"
#include "proto/events.hpp"
#include "proto/records.hpp"

namespace orvane::core {

class QuotaState;

class TrafficHost : public SettingReader {
 public:
  virtual ~TrafficHost() = default;

  // Runs `step` with the database while holding its lock: one statement or a short sequence.
  virtual void with_database(const std::function<void(Database&)>& step) = 0;
  json::Value setting(std::string_view key) const override = 0;
  virtual void emit(proto::Event event) = 0;
  // Seconds since the Unix epoch, by the engine's clock.
  virtual std::int64_t unix_seconds() const = 0;
  // The pause flag, the held downloads and the warned periods of this engine run.
  virtual QuotaState& quota_state() = 0;
  // The last answer of the metered check.
  virtual bool metered() const = 0;

  virtual std::vector<std::string> running_snapshot() = 0;
  virtual proto::Result<void> pause(const std::vector<std::string>& ids) = 0;
  virtual proto::Result<void> start(const std::string& id) = 0;
  virtual proto::Result<proto::Download> get_download(std::string_view id) = 0;
};

}  // namespace orvane::core
