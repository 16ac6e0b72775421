// After a transfer produced its file: checksum, antivirus scan, "completed", post-download command.

#include "base/unicode.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/archive_jobs.hpp"
#include "core/manager/parts.hpp"
#include "core/manager/tasks.hpp"
#include "core/manager/traffic_host.hpp"
#include "core/post/antivirus.hpp"
#include "core/post/checksum.hpp"
#include "core/post/command.hpp"
#include "core/stats/stats.hpp"

namespace orvane::core {
namespace {

using proto::DownloadState;

std::optional<ChecksumSpec> read_checksum(ManagerCore& m, const std::string& id) {
  auto stored = m.with_database([&](Database& db) { return stored_checksum(db, id); });
  if (!stored) return std::nullopt;
  return ChecksumSpec{std::move(stored->algorithm), std::move(stored->digest)};
}

// Lines are exchanged here without a shell: `run_post_download_command` of the manager module.
void run_post_download_command(const std::optional<proto::Download>& download, const std::filesystem::path& path,
                               const std::string& line) {
  const Placeholders placeholders{
      {"path", path.string()},
      {"name", download ? download->filename : std::string()},
      {"url", download ? download->url : std::string()},
      {"size", std::to_string(download ? download->size.value_or(0) : 0)},
  };
  if (auto status = execute_command_line(line, placeholders); !status) {
    orvane::log::warn(log_target::kManager, "post-download command failed", {{"error", process_error_text(status.error())}});
  }
}

enum class Scan { Clean, Threat, NotRun };

}  // namespace

boost::asio::awaitable<void> run_post_processing(std::shared_ptr<ManagerCore> manager, std::string id,
                                                 std::filesystem::path path) {
  auto& m = *manager;
  const CountedWork counted(m.pipelines());
  // A restart, pause or removal during the checks wins: every state below is stored only while the
  // download is still verifying, and nothing follows when it no longer is.
  auto finish = [&](DownloadState state, std::optional<StateError> error) {
    auto changed = m.set_state_if(id, DownloadState::Verifying, state, std::move(error));
    return changed && *changed;
  };

  if (auto expected = read_checksum(m, id)) {
    auto job = [&path, algo = expected->algorithm] { return hash_file(path, algo); };
    auto digest = co_await m.blocking().try_run(std::move(job));
    if (!digest) orvane::log::warn(log_target::kManager, "the file could not be hashed", {{"id", id}, {"error", digest.error().display()}});
    const bool match = digest && *digest == expected->digest;
    (void)m.with_database([&](Database& db) { return set_checksum_ok(db, id, match); });
    if (!match) {
      finish(DownloadState::Failed, StateError{"checksum_mismatch", "the file does not match the expected checksum"});
      co_return;
    }
  }

  auto scan = Scan::Clean;
  if (m.setting(keys::kSecurityAvScan)) {
    auto job = [&path, program = m.setting(keys::kSecurityAvPath), args = m.setting(keys::kSecurityAvArgs)] {
      return antivirus_scan(path, program, args);
    };
    std::string why;
    auto verdict = co_await m.blocking().try_run(std::move(job));
    if (!verdict) {
      scan = Scan::NotRun;
      why = verdict.error().display();
    } else if (*verdict) {
      scan = **verdict ? Scan::Clean : Scan::Threat;
    } else {
      scan = Scan::NotRun;
      why = verdict->error();
    }
    if (scan == Scan::Threat) {
      finish(DownloadState::Failed, StateError{"virus_found", "the antivirus reported a threat in this file"});
      co_return;
    }
    if (scan == Scan::NotRun) orvane::log::warn(log_target::kManager, "antivirus could not run", {{"id", id}, {"error", why}});
  }

  // A file that was to be scanned and was not ends completed with the fact on record (and in its
  // "download.updated"), and is not handed to extraction or the post-download command.
  std::optional<StoredError> note;
  if (scan == Scan::NotRun) note = StoredError{"not_scanned", "antivirus could not run; the file was not scanned"};
  // The counters and "completed" in one commit.
  WrittenRow completed;
  {
    ManagerTraffic traffic(m);
    auto stored = count_finished_file(traffic, id, [&](Database& db) -> proto::Result<void> {
      auto written = update_state_if(db, id, DownloadState::Verifying, DownloadState::Completed, note);
      if (!written) return std::unexpected(std::move(written.error()));
      completed = std::move(*written);
      return {};
    });
    if (!stored) completed.reset();
  }
  if (!completed) co_return;
  m.emit_written(std::move(*completed));
  if (scan == Scan::NotRun) co_return;
  run_after_completion(manager, id, path);
}

void run_after_completion(const std::shared_ptr<ManagerCore>& manager, const std::string& id,
                          const std::filesystem::path& path) {
  auto& m = *manager;
  start_extraction_after_completion(manager, id, path);
  const auto command = m.setting(keys::kAdvancedPostCommand);
  if (base::trim(command).empty()) return;
  std::optional<proto::Download> download;
  if (auto d = m.get_download(id)) download = std::move(*d);
  auto job = [download = std::move(download), path, command] { run_post_download_command(download, path, command); };
  // Not awaited by anybody: a slow command does not hold up the pipeline's end.
  m.spawn_task(
      [](std::shared_ptr<ManagerCore> owner, decltype(job) work) -> boost::asio::awaitable<void> {
        const CountedWork counted(owner->pipelines());
        co_await owner->blocking().run(std::move(work));
      }(manager, std::move(job)),
      "post-download command");
}

}  // namespace orvane::core
