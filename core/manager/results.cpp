// What a finished, stopped or failed run leaves behind, and the one way states are stored.

#include "base/json/read.hpp"
#include "base/url.hpp"
#include "core/db/transaction.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/learned_limits.hpp"
#include "core/manager/parts.hpp"
#include "core/manager/tasks.hpp"
#include "core/secrets/url_secrets.hpp"
#include "core/settings/keys.hpp"
#include "core/stats/stats.hpp"
#include "platform/xattr.hpp"

namespace orvane::core {
namespace {

constexpr std::uint32_t kMaxRequeues = 3;

// The run's facts and the outcome's own write to the row in one commit. Each statement counts on
// its own as it would outside a transaction: a failed one leaves the others in effect.
template <class F>
proto::Result<void> store_with_facts(Database& db, const std::string& id, const std::optional<RunFacts>& facts,
                                     F&& write) {
  auto tx = Transaction::begin(db);
  if (facts) (void)update_run_facts(db, id, *facts);
  proto::Result<void> written = write();
  if (tx) {
    if (auto committed = tx->commit(); !committed && written) written = std::unexpected(committed.error());
  }
  return written;
}

// Addresses written beside the file never carry a user name or password.
std::string without_credentials(std::string_view address) {
  auto url = base::Url::parse(address);
  if (!url) return std::string(address);
  return url->has_credentials() ? url->without_credentials().href() : url->href();
}

}  // namespace

proto::Result<bool> ManagerCore::set_state_if(const std::string& id, proto::DownloadState expected, proto::DownloadState state,
                                          std::optional<StateError> error) {
  auto written = with_database([&](Database& db) { return update_state_if(db, id, expected, state, error); });
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) return false;
  emit_written(std::move(**written));
  return true;
}

proto::Result<void> ManagerCore::set_state(const std::string& id, proto::DownloadState state, std::optional<StateError> error) {
  auto written = with_database([&](Database& db) { return update_state(db, id, state, error); });
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written) emit_written(std::move(**written));
  return {};
}

proto::Result<void> ManagerCore::fail_download(const std::string& id, const proto::EngineError& error) {
  orvane::log::warn(log_target::kManager, "download failed", {{"id", id}, {"error", error.display()}});
  const auto state =
      error.kind() == proto::ErrorKind::LinkExpired ? proto::DownloadState::LinkExpired : proto::DownloadState::Failed;
  return set_state(id, state, StateError{error.code(), error.display()});
}

void ManagerCore::handle_result(const std::string& id, const proto::Result<RunOutcome>& outcome, TaskProgress& progress) {
  auto download = get_download(id);
  if (!download) return;  // removed while it ran

  const auto probe = progress.take_probe();
  // The ranges went to the final address: a cap the server taught is kept for that host.
  remember_learned_limit(*this, probe ? probe->final_url : download->final_url.value_or(download->url), progress);
  std::optional<RunFacts> facts;
  if (probe) {
    facts = RunFacts{without_userinfo(probe->final_url),
                     probe->size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*probe->size)) : std::nullopt,
                     probe->resumable, probe->mime, probe->etag, probe->last_modified};
  }
  const auto downloaded = static_cast<std::int64_t>(progress.downloaded.load());
  const auto store = [&](auto&& write) {
    return with_database([&](Database& db) { return store_with_facts(db, id, facts, [&] { return write(db); }); });
  };

  if (!outcome) {
    (void)store([&](Database& db) { return update_downloaded(db, id, downloaded); });
    if (!finished_in_queue(id, outcome.error())) (void)fail_download(id, outcome.error());
    return;
  }

  if (std::holds_alternative<Stopped>(*outcome)) {
    auto state = proto::DownloadState::Downloading;  // kept for the next start of the engine
    if (!shutting_down()) {
      state = book_.take_requeue_on_stop(id) ? proto::DownloadState::Queued : proto::DownloadState::Paused;
    }
    auto stored = store([&](Database& db) { return update_state_and_downloaded(db, id, state, downloaded); });
    if (stored) emit_download_updated(id);
    return;
  }

  const auto& path = std::get<Completed>(*outcome).path;
  release_names(id);  // the final file itself holds the name from now on
  book_.clear_requeues(id);
  std::string name = path.filename().empty() ? download->filename : path.filename().string();
  std::error_code ec;
  const bool regular = std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
  std::int64_t size = downloaded;
  if (regular) {
    const auto length = std::filesystem::file_size(path, ec);
    if (!ec) size = static_cast<std::int64_t>(length);
    (void)platform::set_origin_attributes(path, without_credentials(download->url),
                                          download->referer ? without_credentials(*download->referer) : std::string());
  }
  const std::int64_t completed_at = timers_->unix_millis();
  // With no checksum to compare and no scan to run there is nothing to verify: the counters and
  // "completed" share the commit of "verifying". Should they fail, the checks run as usual.
  const bool checks = setting(keys::kSecurityAvScan);
  WrittenRow verifying;
  WrittenRow completed;
  auto stored = store([&](Database& db) -> proto::Result<void> {
    auto written = mark_verifying(db, id, name, size, completed_at);
    if (!written) return std::unexpected(std::move(written.error()));
    verifying = std::move(*written);
    if (verifying && !checks && !stored_checksum(db, id)) completed = finish_unchecked(db, *verifying);
    return {};
  });
  if (stored && verifying) emit_written(std::move(*verifying));
  if (stored && completed) {
    emit_written(std::move(*completed));
    run_after_completion(shared_from_this(), id, path);
    return;
  }
  spawn_download_task(id, run_post_processing(shared_from_this(), id, path), DownloadTask::Checks);
}

WrittenRow ManagerCore::finish_unchecked(Database& db, const proto::Download& verifying) {
  if (!db.exec("SAVEPOINT finish_unchecked")) return std::nullopt;
  count_finished_row(db, timers_->unix_seconds(), verifying);
  auto done = update_state_if(db, verifying.id, proto::DownloadState::Verifying, proto::DownloadState::Completed,
                              std::nullopt);
  if (done && *done && db.exec("RELEASE finish_unchecked")) return std::move(*done);
  (void)db.exec("ROLLBACK TO finish_unchecked");
  (void)db.exec("RELEASE finish_unchecked");
  return std::nullopt;
}

// A passing fault of a download that its running queue started sends it to the end of that queue,
// at most three times in a row. True when that happened.
bool ManagerCore::finished_in_queue(const std::string& id, const proto::EngineError& error) {
  if (!error.is_transient()) return false;
  if (!running_.from_queue(id)) return false;
  if (!book_.count_requeue(id, kMaxRequeues)) return false;
  auto moved = with_database([&](Database& db) { return requeue_at_end(db, id); });
  orvane::log::info(log_target::kManager, "download failed in its queue; moved to the end", {{"id", id}});
  emit_download_updated(id);
  return moved.has_value();
}

}  // namespace orvane::core
