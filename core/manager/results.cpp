// What a finished, stopped or failed run leaves behind, and the one way states are stored.

#include "base/json/read.hpp"
#include "base/url.hpp"
#include "core/log/log.hpp"
#include "core/log/targets.hpp"
#include "core/manager/learned_limits.hpp"
#include "core/manager/manager.hpp"
#include "core/secrets/url_secrets.hpp"
#include "platform/xattr.hpp"

// g++ 12 pairs asio's frame operator delete with the ::operator new it inlines and warns falsely
// on coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::core {
namespace {

constexpr std::uint32_t kMaxRequeues = 3;

std::string state_text(proto::DownloadState state) { return std::string(json::enum_text(state)); }

BoundValue optional_value(const std::optional<std::string>& v) {
  if (v) return *v;
  return nullptr;
}

// Addresses written beside the file never carry a user name or password.
std::string without_credentials(std::string_view address) {
  auto url = base::Url::parse(address);
  if (!url) return std::string(address);
  return url->has_credentials() ? url->without_credentials().href() : url->href();
}

}  // namespace

proto::Result<bool> Manager::set_state_if(const std::string& id, proto::DownloadState expected, proto::DownloadState state,
                                          std::optional<StateError> error) {
  const std::array<BoundValue, 5> values{id, state_text(state), error ? BoundValue(error->first) : BoundValue(nullptr),
                                         error ? BoundValue(error->second) : BoundValue(nullptr), state_text(expected)};
  auto changed = with_database([&](Database& db) -> proto::Result<bool> {
    auto done = execute(db, "UPDATE downloads SET state=?2, error_code=?3, error_message=?4 WHERE id=?1 AND state=?5",
                        values);
    if (!done) return std::unexpected(done.error());
    return db.changes() > 0;
  });
  if (changed && *changed) emit_download_updated(id);
  return changed;
}

proto::Result<void> Manager::set_state(const std::string& id, proto::DownloadState state, std::optional<StateError> error) {
  const std::array<BoundValue, 4> values{id, state_text(state), error ? BoundValue(error->first) : BoundValue(nullptr),
                                         error ? BoundValue(error->second) : BoundValue(nullptr)};
  auto done = with_database([&](Database& db) {
    return execute(db, "UPDATE downloads SET state=?2, error_code=?3, error_message=?4 WHERE id=?1", values);
  });
  if (!done) return done;
  emit_download_updated(id);
  return {};
}

proto::Result<void> Manager::fail_download(const std::string& id, const proto::EngineError& error) {
  orvane::log::warn(log_target::kManager, "download failed", {{"id", id}, {"error", error.display()}});
  const auto state =
      error.kind() == proto::ErrorKind::LinkExpired ? proto::DownloadState::LinkExpired : proto::DownloadState::Failed;
  return set_state(id, state, StateError{error.code(), error.display()});
}

void Manager::handle_result(const std::string& id, const proto::Result<RunOutcome>& outcome, TaskProgress& progress) {
  auto download = get_download(id);
  if (!download) return;  // removed while it ran

  const auto probe = progress.take_probe();
  // The ranges went to the final address: a cap the server taught is kept for that host.
  remember_learned_limit(*this, probe ? probe->final_url : download->final_url.value_or(download->url), progress);
  if (probe) {
    const std::array<BoundValue, 6> values{
        id,
        without_userinfo(probe->final_url),
        probe->size ? BoundValue(static_cast<std::int64_t>(*probe->size)) : BoundValue(nullptr),
        static_cast<std::int64_t>(probe->resumable),
        optional_value(probe->mime),
        optional_value(probe->etag)};
    (void)with_database([&](Database& db) {
      return execute(db,
                     "UPDATE downloads SET final_url=?2, size=coalesce(?3,size), resumable=?4, mime=coalesce(?5,mime), "
                     "etag=?6 WHERE id=?1",
                     values);
    });
  }
  const auto downloaded = static_cast<std::int64_t>(progress.downloaded.load());

  if (!outcome) {
    const std::array<BoundValue, 2> values{id, downloaded};
    (void)with_database([&](Database& db) { return execute(db, "UPDATE downloads SET downloaded=?2 WHERE id=?1", values); });
    if (!finished_in_queue(id, outcome.error())) (void)fail_download(id, outcome.error());
    return;
  }

  if (std::holds_alternative<Stopped>(*outcome)) {
    auto state = proto::DownloadState::Downloading;  // kept for the next start of the engine
    if (!shutting_down()) {
      state = book_.take_requeue_on_stop(id) ? proto::DownloadState::Queued : proto::DownloadState::Paused;
    }
    const std::array<BoundValue, 3> values{id, state_text(state), downloaded};
    auto stored = with_database(
        [&](Database& db) { return execute(db, "UPDATE downloads SET state=?2, downloaded=?3 WHERE id=?1", values); });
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
  const std::array<BoundValue, 4> values{id, name, size, timers_->unix_millis()};
  auto stored = with_database([&](Database& db) {
    return execute(db,
                   "UPDATE downloads SET state='verifying', filename=?2, size=?3, downloaded=?3, completed_at=?4, "
                   "error_code=NULL, error_message=NULL WHERE id=?1",
                   values);
  });
  spawn_download_task(id, run_post_processing(shared_from_this(), id, path), DownloadTask::Checks);
  if (stored) emit_download_updated(id);
}

// A passing fault of a download that its running queue started sends it to the end of that queue,
// at most three times in a row. True when that happened.
bool Manager::finished_in_queue(const std::string& id, const proto::EngineError& error) {
  if (!error.is_transient()) return false;
  if (!running_.from_queue(id)) return false;
  if (!book_.count_requeue(id, kMaxRequeues)) return false;
  const std::array<BoundValue, 1> values{id};
  auto moved = with_database([&](Database& db) {
    return execute(db,
                   "UPDATE downloads SET state='queued', queue_order=(SELECT coalesce(max(queue_order),0)+1 FROM "
                   "downloads d2 WHERE d2.queue_id=downloads.queue_id) WHERE id=?1",
                   values);
  });
  orvane::log::info(log_target::kManager, "download failed in its queue; moved to the end", {{"id", id}});
  emit_download_updated(id);
  return moved.has_value();
}

}  // namespace orvane::core
