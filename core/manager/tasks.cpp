// Detached tasks of the manager: what one that throws leaves behind is put right here, so no
// download stays "probing", "downloading" or "verifying" with nothing working on it.

#include "async/spawn.hpp"
#include "core/manager/parts.hpp"

namespace orvane::core {

void ManagerCore::spawn_task(boost::asio::awaitable<void> task, std::string_view name) {
  spawn_detached(executor_, std::move(task), name);
}

void ManagerCore::spawn_download_task(const std::string& id, boost::asio::awaitable<void> task, DownloadTask kind,
                                  std::shared_ptr<TaskProgress> progress) {
  // A share of the manager keeps it alive until the clean-up has run.
  auto cleanup = [self = shared_from_this(), id, kind, progress = std::move(progress)](const std::string& text) {
    self->download_task_failed(id, kind, text, progress);
  };
  const std::string_view name = kind == DownloadTask::Probe      ? "probe"
                                : kind == DownloadTask::Transfer ? "transfer"
                                                                 : "checks";
  spawn_detached(executor_, std::move(task), name, std::move(cleanup));
}

void ManagerCore::download_task_failed(const std::string& id, DownloadTask kind, const std::string& text,
                                   const std::shared_ptr<TaskProgress>& progress) {
  const auto error = internal_error(text);
  switch (kind) {
    case DownloadTask::Probe: {
      // A pause, removal or start meanwhile owns the download now.
      auto d = get_download(id);
      if (d && (d->state == proto::DownloadState::Pending || d->state == proto::DownloadState::Probing)) {
        (void)fail_download(id, error);
      }
      break;
    }
    case DownloadTask::Transfer:
      // After the task handed its outcome over and left the table, nothing is left to put right.
      if (!progress || !running_.runs_with(id, progress.get())) break;
      running_.mark_ended(id);
      handle_result(id, std::unexpected(error), *progress);
      (void)running_.remove(id);
      break;
    case DownloadTask::Checks:
      (void)set_state_if(id, proto::DownloadState::Verifying, proto::DownloadState::Failed,
                         StateError{error.code(), error.display()});
      break;
  }
  wake_dispatcher();
}

}  // namespace orvane::core
