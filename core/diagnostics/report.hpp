#pragma once
// Support reports: a folder in the data directory with the recent log, system facts, the settings
// without their secrets and the newest crash files, for whoever helps the user.

#include <cstdint>
#include <ctime>
#include <string>

#include "core/diagnostics/host.hpp"
#include "proto/error.hpp"
#include "proto/records.hpp"

namespace orvane::core {

inline constexpr std::string_view kReportFolder = "reports";
inline constexpr std::uint32_t kReportLogEntries = 5000;
inline constexpr std::size_t kReportCrashFiles = 10;

// The settings without every key that names a secret ("token", "password", "username",
// "proxy.url" anywhere in the key).
proto::SettingsMap settings_snapshot_without_secrets(proto::SettingsMap settings);

// "2026-12-15T08:30:00.250+00:00 warn  [manager] text (id)\n"; no fraction at whole seconds.
std::string report_log_line(const proto::LogEntry& entry);
// An RFC 3339 UTC time; empty outside the years 0 to 9999.
std::string rfc3339_utc(std::int64_t unix_ms);

// Writes reports/report-<local time of `now`>/ and answers its full path. Blocking: file writes
// and the credential store; run it in the blocking pool.
proto::Result<std::string> write_support_report(DiagnosticsHost& host, std::time_t now);

}  // namespace orvane::core
