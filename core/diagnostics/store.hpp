#pragma once
// The log store: the engine's own log events, redacted, as rows of `log_entries` and "log.entry"
// events. Logging threads only queue an entry; one writer task does the database work.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/asio.hpp"

#include "base/json/json.hpp"
#include "core/db/database.hpp"
#include "core/diagnostics/host.hpp"
#include "log/log.hpp"
#include "proto/error.hpp"
#include "proto/params.hpp"
#include "proto/records.hpp"

namespace orvane::core {

inline constexpr std::uint32_t kDefaultLogQueryLimit = 500;
inline constexpr std::uint32_t kMaxLogQueryLimit = 10000;
inline constexpr std::int64_t kDefaultLogRetentionDays = 14;
inline constexpr std::uint32_t kLogPurgeEvery = 1000;

// The level up to which events are stored (info until the settings say otherwise).
proto::LogLevel current_log_level();
// Sets the stored level from a settings value; anything but the four level texts means info.
void parse_log_level(const json::Value& value);
// Whether a fatal error writes a crash file (off until the store starts).
bool crash_reports_enabled();

// The entry the store keeps for `record` at `level`, or none when it is not kept (trace, a level
// above `level`, a target outside the engine's own modules).
std::optional<proto::LogEntry> log_entry_from_record(const orvane::log::Record& record, proto::LogLevel level);

// Adds the store's sink to the logging facade (once, however often called); until
// `start_log_store` it drops every event.
void install_log_layer();

// Takes the log settings into effect, replaces the queue and spawns its writer on `executor`. Called
// once the manager has started up. The writer holds no share of `host`: it ends once the host is gone.
void start_log_store(const std::shared_ptr<DiagnosticsHost>& host, boost::asio::any_io_executor executor);
// The follow-up of a settings change: the log level and the crash flag when the change holds them.
void apply_log_settings(const proto::SettingsMap& stored);

// Database steps, each one statement; the callers hold the database lock.
proto::Result<void> insert_log_entry(Database& db, const proto::LogEntry& entry);
proto::Result<void> purge_logs_before(Database& db, std::int64_t cutoff_ms);
proto::Result<std::vector<proto::LogEntry>> query_logs(Database& db, const proto::LogQueryParams& params);

// The retention from `advanced.log_retention_days`: a JSON integer, at least 1; else 14 days.
std::int64_t log_retention_days(const json::Value& setting);
// Deletes the rows older than the retention period, measured back from `now_ms`.
void purge_old_logs(DiagnosticsHost& host, std::int64_t now_ms);
proto::Result<std::vector<proto::LogEntry>> query_logs(DiagnosticsHost& host, const proto::LogQueryParams& params);

}  // namespace orvane::core
