/*
 * Gathers a support folder in the data directory from the stored log, system facts, filtered
 * settings and crash files. write_support_report drives it: it makes the folders, then writes
 * log.txt, system.json and settings.json in that order, and the first failure ends the run with
 * its error while the files already written stay. The log comes from the log store and the
 * settings from the host, which pass through the secret filter before they reach the disk. Crash
 * files are copied last and cannot fail the report.
 */
#include "core/diagnostics/report.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/helpers/versions.hpp"
#include "core/diagnostics/crash.hpp"
#include "core/diagnostics/store.hpp"
#include "core/version/version.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"

namespace orvane::core {
namespace {

// Matched as case-sensitive substrings, so "token" also drops a key that merely contains it. A new
// secret setting whose key holds none of these parts needs one added here.
constexpr std::array<std::string_view, 4> kSecretKeyParts{"token", "password", "username", "proxy.url"};

// Resolution is one second: two reports within the same second get the same folder, and the later
// one replaces the files.
std::string local_stamp(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// A report holds log lines and settings: like the rest of the data folder, the user's alone.
proto::Result<void> write_report_file(const std::filesystem::path& path, std::string_view content) {
  if (auto r = platform::replace_file(path, content, 0600); !r) return std::unexpected(proto::EngineError::io(r.error()));
  return {};
}

// The newest crash files, by name (names sort by time), copied under their own names; any failure
// only means fewer copies.
void copy_crash_files(const std::filesystem::path& crashes, const std::filesystem::path& into) {
  // A missing crash folder sets ec, so the loop never starts and nothing is copied. An error
  // midway ends the listing, and the files found so far are still copied.
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(crashes, ec), end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  // With 13 files and a limit of 10, copying starts at index 3. The comparison keeps the unsigned
  // subtraction from wrapping when there are fewer.
  const std::size_t first = files.size() > kReportCrashFiles ? files.size() - kReportCrashFiles : 0;
  for (std::size_t i = first; i < files.size(); ++i) {
    std::error_code copy_error;
    std::filesystem::copy_file(files[i], into / files[i].filename(), std::filesystem::copy_options::overwrite_existing,
                               copy_error);
    (void)platform::make_private_file(into / files[i].filename());
  }
}

}  // namespace

proto::SettingsMap settings_snapshot_without_secrets(proto::SettingsMap settings) {
  if (!settings.is_object()) return settings;
  for (auto it = settings.begin(); it != settings.end();) {
    const std::string& key = it.key();
    const bool secret = std::any_of(kSecretKeyParts.begin(), kSecretKeyParts.end(),
                                    [&](std::string_view part) { return key.find(part) != std::string::npos; });
    // erase answers the iterator after the removed entry, so only a kept entry advances by hand;
    // advancing after an erase would skip a key.
    it = secret ? settings.erase(it) : std::next(it);
  }
  return settings;
}

std::string rfc3339_utc(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  std::int64_t ms = unix_ms % 1000;
  // C++ division truncates toward zero, so times before 1970 need a borrow: -1 ms gives secs 0 and
  // ms -1, corrected to secs -1 and ms 999, which is 1969-12-31T23:59:59.999.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return {};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ms != 0) out += fmt::format(".{:03}", ms);
  out += "+00:00";
  return out;
}

std::string report_log_line(const proto::LogEntry& e) {
  const auto level = json::EnumNames<proto::LogLevel>::names[static_cast<std::size_t>(e.level)];
  std::string line = fmt::format("{} {:<5} [{}] {}", rfc3339_utc(e.ts), level, e.component, e.message);
  if (e.download_id) line += fmt::format(" ({})", *e.download_id);
  line += '\n';
  return line;
}

proto::Result<std::string> write_support_report(DiagnosticsHost& host, std::time_t now) {
  const std::filesystem::path folder = host.data_dir() / kReportFolder / ("report-" + local_stamp(now));
  for (const auto& dir : {folder.parent_path(), folder}) {
    if (auto made = platform::make_private_dir(dir); !made) return std::unexpected(proto::EngineError::io(made.error()));
  }

  proto::LogQueryParams query;
  query.limit = kReportLogEntries;
  auto entries = query_logs(host, query);
  if (!entries) return std::unexpected(entries.error());
  std::string log;
  // query_logs answers the newest entry first; walking backwards puts the oldest at the top of the
  // file.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) log += report_log_line(*it);
  if (auto r = write_report_file(folder / "log.txt", log); !r) return std::unexpected(r.error());

  // A helper without a cached version becomes null, so its key is still present in system.json.
  auto version_or_null = [](std::string_view helper) {
    auto v = cached_helper_version(helper);
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  const json::Value system{{"version", kVersion},
                           {"os", kOs},
                           {"arch", machine_arch()},
                           {"ytdlp", version_or_null("yt-dlp")},
                           {"ffmpeg", version_or_null("ffmpeg")}};
  if (auto r = write_report_file(folder / "system.json", json::dump_indented(system, 2)); !r) return std::unexpected(r.error());

  auto settings = host.settings();
  if (!settings) return std::unexpected(settings.error());
  const auto snapshot = settings_snapshot_without_secrets(std::move(*settings));
  if (auto r = write_report_file(folder / "settings.json", json::dump_indented(snapshot, 2)); !r) {
    return std::unexpected(r.error());
  }

  copy_crash_files(host.data_dir() / kCrashFolder, folder);
  // A path may hold bytes that are not UTF-8; the answer is text, so it can differ from the real
  // path in that case.
  return base::to_valid_utf8(folder.string());
}

}  // namespace orvane::core
