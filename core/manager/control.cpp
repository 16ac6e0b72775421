// Steering existing downloads: pause, queue, resume, remove, update, restart, a new link, and the
// segment view read from the resume state file.

#include <chrono>

#include "base/json/json.hpp"
#include "base/url.hpp"
#include "core/db/transaction.hpp"
#include "core/names/filename.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/parts.hpp"
#include "core/manager/request_rules.hpp"
#include "core/manager/tasks.hpp"
#include "core/secrets/url_secrets.hpp"
#include "core/transfer/state.hpp"
#include "platform/storage.hpp"
#include "platform/trash.hpp"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;
using proto::DownloadState;

// Sets the deadline remove_files_task gives wait_gone, so a transfer that is slow to end cannot
// hold the removal task forever.
constexpr auto kRemoveWait = 5s;

// The segments of a resume state file, or none when the file is missing or not a valid state.
std::optional<std::vector<proto::SegmentProgress>> read_state_segments(const std::filesystem::path& path) {
  auto state = transfer::read_resume_state(path);
  if (!state) return std::nullopt;
  std::vector<proto::SegmentProgress> out;
  out.reserve(state->segments.size());
  for (const auto& s : state->segments) out.push_back({s.start, s.end, s.done});
  return out;
}

// A missing work file is nothing to move. Across file systems the bytes are copied to a new file
// first, so a failure leaves the original whole.
proto::Result<void> move_work_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link still counts as present. Equal
  // paths occur when only the folder changes while a shared work folder is set and the claimed
  // name stays the same.
  if (from == to || !std::filesystem::exists(std::filesystem::symlink_status(from, ec))) return {};
  auto moved = platform::rename_no_replace(from, to);
  // Only the cross-device error falls back to copying; other errors are returned as they are. The
  // source is removed only once the copy has succeeded, and an error from that removal is not
  // reported.
  if (!moved && moved.error() == std::errc::cross_device_link) {
    moved = platform::copy_to_new_file(from, to);
    if (moved) std::filesystem::remove(from, ec);
  }
  if (!moved) return std::unexpected(proto::EngineError::io(moved.error()));
  return {};
}

}  // namespace

std::filesystem::path ManagerCore::work_dir(const proto::Download& download) { return work_dir_of(download.dir); }

// The shared temp folder wins over the download's own. With it set to /tmp/w, a download for /data
// works in /tmp/w; with it unset, in /data.
std::filesystem::path ManagerCore::work_dir_of(const std::string& dir) { return shared_work_dir().value_or(dir); }

std::optional<std::filesystem::path> ManagerCore::shared_work_dir() {
  if (auto temp = setting_if_set(keys::kDownloadTempDir)) return std::move(*temp);
  return std::nullopt;
}

// Deletes the part file and the resume state. The error_code overloads do not throw and ec is
// never read, so missing files are fine. No transfer may be writing these files meanwhile; restart
// ensures that by taking the running slot first.
void ManagerCore::remove_temp_files(const proto::Download& download) {
  const auto final_path = work_dir(download) / download.filename;
  std::error_code ec;
  std::filesystem::remove(part_path(final_path), ec);
  std::filesystem::remove(state_path(final_path), ec);
}

// A running download is only cancelled here. Others change state directly if they are pending,
// probing or queued; the remaining states are left alone, so pausing a completed download succeeds
// without effect. An error ends the loop, and the ids before it stay paused.
proto::Result<void> ManagerCore::pause(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (running_.cancel(id)) continue;  // its task stores "paused"
    auto d = get_download(id);
    if (!d) return std::unexpected(d.error());
    if (d->state == DownloadState::Pending || d->state == DownloadState::Probing || d->state == DownloadState::Queued) {
      if (auto set = set_state(id, DownloadState::Paused); !set) return set;
    }
  }
  return {};
}

proto::Result<void> ManagerCore::enqueue(const std::vector<std::string>& ids) {
  proto::Result<void> result;
  for (const auto& id : ids) {
    auto d = get_download(id);
    if (!d) {
      result = std::unexpected(d.error());
      // Leaves the loop, not the function, so the dispatcher is still woken for the ids queued
      // before the error.
      break;
    }
    // Skipped without an error, so Queued never overwrites the state of a completed or running
    // download.
    if (d->state == DownloadState::Completed || running_.contains(id)) continue;
    if (auto set = set_state(id, DownloadState::Queued); !set) {
      result = set;
      break;
    }
  }
  wake_dispatcher();
  return result;
}

proto::Result<void> ManagerCore::resume(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto d = get_download(id);
    if (!d) return std::unexpected(d.error());
    // A transfer that has ended and is being checked or merged has nothing left to fetch.
    if (d->state == DownloadState::Completed || d->state == DownloadState::Verifying ||
        d->state == DownloadState::Merging) {
      continue;
    }
    // The first refusal ends the call; downloads started earlier in the list are not stopped
    // again.
    if (auto started = start(id); !started) return started;
  }
  return {};
}

// Deletes the row, forgets the cookies and secrets and announces the removal right away. Work on
// files, stored secrets and torrents goes to spawned tasks that this call does not wait for, so
// their failures are not part of its result.
proto::Result<void> ManagerCore::remove(const std::vector<std::string>& ids, bool delete_files) {
  for (const auto& id : ids) {
    auto d = get_download(id);
    if (!d) return std::unexpected(d.error());
    (void)running_.cancel(id);
    // Asked before the row is deleted and the secrets are forgotten, because the answer decides
    // below whether a removal task is needed.
    const bool had_secrets = secrets_marked(id);
    auto deleted = with_database([&](Database& db) { return delete_download_row(db, id); });
    if (!deleted) return deleted;
    book_.forget_cookies(id);
    secrets_.forget(id);
    emit(proto::event::DownloadRemoved{id});
    // The torrent engine removes its own entry and folder once it exists; other kinds clean up here.
    const bool files = delete_files && d->kind != proto::DownloadKind::Torrent;
    // Work files still to delete keep the name until they are gone: a new download of that name
    // would lose its own part file to the deletion.
    if (!files || d->state == DownloadState::Completed) release_names(id);
    if (d->kind == proto::DownloadKind::Torrent && torrents_) {
      spawn_task(remove_torrent_task(torrents_, d->url, delete_files), "torrent removal");
    }
    if (files || had_secrets) {
      // The download is moved into the task, so nothing after this may use d. A torrent can get
      // here with files false, just to have its stored secrets deleted.
      spawn_task(remove_files_task(shared_from_this(), std::move(*d), files, had_secrets), "removal");
    }
  }
  return {};
}

boost::asio::awaitable<void> remove_torrent_task(std::shared_ptr<TorrentService> torrents, std::string url,
                                                 bool delete_files) {
  co_await torrents->remove(std::move(url), delete_files);
}

// The row is already gone when this runs, so it works from its own copy of the download, whose
// state is the one read before the cancel. The order is stored secrets, wait for the transfer,
// files, and last the name of an unfinished download.
boost::asio::awaitable<void> remove_files_task(std::shared_ptr<ManagerCore> manager, proto::Download download,
                                               bool delete_files, bool had_secrets) {
  auto& m = *manager;
  // Counted with the pipelines, so a stop waits for the file work to end.
  const CountedWork counted(m.pipelines());
  if (had_secrets) {
    // The stored request secrets go with the download, whatever happens to its files.
    if (auto removed = co_await m.secrets().remove_stored(download.id); !removed) {
      log::warn(log_target::kManager, "the removed download's secrets could not be deleted",
                {{"id", download.id}, {"error", removed.error().display()}});
    }
  }
  if (!delete_files) co_return;
  // The transfer must be gone before its files are touched.
  auto& timers = m.timers();
  if (!co_await m.running().wait_gone(download.id, timers, timers.now() + kRemoveWait, m.shutdown_token()) &&
      m.shutdown_token().is_cancelled()) {
    co_return;
  }
  // A finished download has its file in the destination folder, and that goes to the Trash. An
  // unfinished one has only its part and state files in the work folder, and those are deleted
  // outright.
  const bool finished = download.state == DownloadState::Completed;
  const auto file = std::filesystem::path(download.dir) / download.filename;
  const auto work = m.work_dir(download) / download.filename;
  // Returns the error text of a failed move to the Trash. Errors from deleting unfinished work
  // files are dropped.
  auto job = [finished, file, work]() -> std::optional<std::string> {
    if (finished) {
      auto trashed = platform::move_to_trash(file);
      if (!trashed) return trashed.error();
      return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::remove(part_path(work), ec);
    std::filesystem::remove(state_path(work), ec);
    return std::nullopt;
  };
  auto failed = co_await m.blocking().try_run(std::move(job));
  // For a completed download remove has already released the names; for an unfinished one they had
  // to wait until the job was done.
  if (!finished) m.release_names(download.id);
  // There are two levels of failure: the outer one means the job itself did not complete, the
  // inner one carries the Trash error. An empty inner value is success.
  if (!failed || *failed) {
    log::warn(log_target::kManager, "the removed download's file could not be moved to the Trash",
              {{"id", download.id}, {"error", failed ? **failed : failed.error().display()}});
  }
}

// Checks come first, then the files move to their new place, then the row is written. If the write
// is refused, the move is undone, so row and work files keep matching.
proto::Result<void> ManagerCore::update(const proto::UpdateParams& p) {
  auto d = get_download(p.id);
  if (!d) return std::unexpected(d.error());
  const bool running = running_.contains(p.id);
  if ((p.filename || p.dir) && (running || d->state == DownloadState::Completed)) {
    return std::unexpected(proto::EngineError::invalid("the name and folder can change only before the download runs"));
  }
  std::optional<std::string> dir;
  if (p.dir) {
    auto checked = absolute_caller_dir(*p.dir);
    if (!checked) return std::unexpected(checked.error());
    dir = std::move(*checked);
  }
  std::optional<WorkFilesMove> moved;
  if (p.filename || dir) {
    // Whichever of folder and name was not given keeps its current value.
    auto placed = place_renamed(*d, dir.value_or(d->dir), p.filename ? sanitize_filename(*p.filename) : d->filename);
    if (!placed) return std::unexpected(placed.error());
    moved = std::move(*placed);
  }
  // Column names come from this fixed list only.
  std::vector<FieldValue> columns;
  // Written even if only the folder changed, because the row must hold the name claim_name
  // returned, which is where the work files now are.
  if (moved) columns.emplace_back("filename", moved->name);
  if (dir) columns.emplace_back("dir", *dir);
  // Out-of-range values are clamped, not refused: 0 becomes 1 and 100 becomes 32.
  if (p.connections) columns.emplace_back("connections", static_cast<std::int64_t>(std::clamp<std::uint32_t>(*p.connections, 1, 32)));
  if (p.speed_limit) {
    // A limit of 0 is stored as NULL. Larger values are capped at INT64_MAX before the cast, so a
    // huge unsigned number cannot turn negative.
    columns.emplace_back("speed_limit", *p.speed_limit == 0 ? BoundValue(nullptr)
                                                            : BoundValue(static_cast<std::int64_t>(std::min<std::uint64_t>(*p.speed_limit, INT64_MAX))));
  }
  // Clamped to 0 through 2, so -1 becomes 0 and 7 becomes 2.
  if (p.priority) columns.emplace_back("priority", static_cast<std::int64_t>(std::clamp(*p.priority, 0, 2)));
  if (p.description) columns.emplace_back("description", *p.description);
  if (p.queue_id) columns.emplace_back("queue_id", *p.queue_id);
  if (p.category_id) columns.emplace_back("category_id", *p.category_id);
  if (p.sync) columns.emplace_back("sync", static_cast<std::int64_t>(*p.sync));

  // All fields or none: a refused one leaves the download as it was.
  auto stored = with_database([&](Database& db) -> proto::Result<void> {
    auto done = Transaction::run(db, [&] { return update_download_fields(db, p.id, columns); });
    // The live rate changes only after the fields are stored, and receives the limit as given, 0
    // included. The result is ignored because the download need not be running.
    if (done && p.speed_limit) (void)running_.set_rate(p.id, *p.speed_limit);
    return done;
  });
  if (!stored) {
    if (moved) undo_rename(*d, *moved);
    return stored;
  }
  emit_download_updated(p.id);
  return {};
}

// Claims the new name first, then moves the part file and the state file to it. The returned
// record holds both sets of paths, so update can reverse the move if the row cannot be written. On
// failure the files already moved go back and the old name is held again.
proto::Result<ManagerCore::WorkFilesMove> ManagerCore::place_renamed(const proto::Download& d, const std::string& dir,
                                                             const std::string& wanted) {
  const auto old_work = work_dir(d) / d.filename;
  WorkFilesMove move{d.filename, {part_path(old_work), state_path(old_work)}, {}};
  // Nothing changes, so move.to stays empty and a later undo_rename has no files to move.
  if (wanted == d.filename && dir == d.dir) return move;
  auto name = claim_name(d.id, dir, wanted, false, false);
  if (!name) return std::unexpected(name.error());
  move.name = *name;
  const auto new_work = work_dir_of(dir) / *name;
  move.to = {part_path(new_work), state_path(new_work)};
  // What was fetched goes with the name, so the next start resumes instead of starting over.
  for (std::size_t i = 0; i < move.from.size(); ++i) {
    if (auto done = move_work_file(move.from[i], move.to[i]); !done) {
      // Moves back only the files before the failed one. If the state file fails at i = 1, the
      // part file at k = 0 returns to its old path.
      for (std::size_t k = 0; k < i; ++k) (void)move_work_file(move.to[k], move.from[k]);
      hold_name_again(d);
      return std::unexpected(done.error());
    }
  }
  return move;
}

// Moves back as much as it can, ignoring single failures, then holds the old name, which the
// unchanged row still carries.
void ManagerCore::undo_rename(const proto::Download& d, const WorkFilesMove& move) {
  for (std::size_t i = 0; i < move.to.size(); ++i) (void)move_work_file(move.to[i], move.from[i]);
  hold_name_again(d);
}

void ManagerCore::hold_name_again(const proto::Download& d) {
  (void)names_.hold(d.id, d.dir, work_dir(d), d.filename);
}

// Starts each download from nothing: take the slot, delete the work files, reset the row, launch.
// Ids are handled in turn, so an error leaves the earlier ones restarted.
proto::Result<void> ManagerCore::restart(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (running_.contains(id)) return std::unexpected(proto::EngineError::invalid("pause the download before restarting it"));
    auto d = get_download(id);
    if (!d) return std::unexpected(d.error());
    // The running slot is taken before the files go, so a start from elsewhere cannot begin
    // writing them in between.
    auto started = register_running(*d);
    // Catches a start that took the slot after the contains check above.
    if (!started.inserted) return std::unexpected(proto::EngineError::invalid("pause the download before restarting it"));
    remove_temp_files(*d);
    if (d->state == DownloadState::Completed) book_.mark_restart_overwrite(id);
    auto reset = with_database([&](Database& db) { return reset_for_restart(db, id); });
    // From here on each failure must give the slot back; left in place, it would make the download
    // look running and block the next restart.
    if (!reset) {
      (void)running_.remove(id);
      return reset;
    }
    // Read again because d still holds the values from before the reset.
    auto fresh = get_download(id);
    auto launched = fresh ? launch(*fresh, started) : proto::Result<void>(std::unexpected(fresh.error()));
    if (!launched) {
      (void)running_.remove(id);
      return launched;
    }
  }
  return {};
}

proto::Result<void> ManagerCore::refresh_link(const std::string& id, const std::string& new_url,
                                          const std::optional<std::string>& cookies) {
  auto url = base::Url::parse(base::trim(new_url));
  if (!url) return std::unexpected(proto::EngineError::invalid("invalid URL"));
  if (running_.contains(id)) return std::unexpected(proto::EngineError::invalid("pause the download first"));
  auto d = get_download(id);
  if (!d) return std::unexpected(d.error());
  // A completed download stays completed with its new link; one in another state becomes paused
  // and is not started here.
  const auto state = d->state == DownloadState::Completed ? DownloadState::Completed : DownloadState::Paused;
  // The row gets only the form of the link in hidden.shown; the password is handed to
  // keep_url_password separately.
  auto hidden = hide_password(url->href());
  keep_url_password(id, std::move(hidden.password));
  auto stored = with_database([&](Database& db) { return update_link(db, id, hidden.shown, state); });
  if (!stored) return stored;
  // Absent or empty cookies leave the ones already held untouched.
  if (cookies && !cookies->empty()) book_.set_cookies(id, *cookies);
  emit_download_updated(id);
  return {};
}

proto::Result<std::vector<proto::SegmentProgress>> ManagerCore::segments(const std::string& id) {
  auto d = get_download(id);
  if (!d) return std::unexpected(d.error());
  // With no readable state file the result is an empty list, not an error; only a failed lookup of
  // the download is one.
  return read_state_segments(state_path(work_dir(*d) / d->filename)).value_or(std::vector<proto::SegmentProgress>{});
}

}  // namespace orvane::core
