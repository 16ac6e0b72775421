/*
 * Implements the torrent operations around the run loop: reading statistics, applying settings,
 * choosing files, stopping and removing. The session is made on the first call of session() and
 * shared from then on, while existing_session() lets settings and file choices look for it without
 * starting one. Configuration is taken as copies from config_. Stopping and removing both go
 * through delete_torrent, and removal then clears the side files and, if asked, the content.
 */
#include "core/torrent/engine.hpp"

#include <algorithm>
#include <set>

#include <libtorrent/torrent_status.hpp>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/torrent/metainfo.hpp"
#include "platform/files.hpp"
#include "platform/trash.hpp"

namespace orvane::core::torrent {
TorrentStats read_stats(const lt::torrent_handle& handle) {
  TorrentStats s;
  lt::torrent_status st;
  try {
    st = handle.status();
  } catch (const lt::system_error& e) {
    // The handle of a torrent no longer in the session throws. That becomes an ordinary error with
    // all figures at zero, which ends the run loop through its error path.
    s.error = engine_error_text(e.code());
    return s;
  }
  if (st.errc) s.error = engine_error_text(st.errc);
  s.finished = st.is_finished;
  // The library's counters are signed; a negative one would become enormous in the unsigned field.
  s.progress = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_wanted_done, 0));
  s.total = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_wanted, 0));
  s.uploaded = static_cast<std::uint64_t>(std::max<std::int64_t>(st.all_time_upload, 0));
  // While the torrent is paused the fields below stay zero, and publish() then shows no
  // connections.
  s.live = !(st.flags & lt::torrent_flags::paused);
  if (s.live) {
    // publish() adds what was fetched beyond the verified bytes: 120 fetched and 100 verified
    // count as 20 more.
    s.fetched = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_payload_download, 0));
    s.verified = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_done, 0));
    s.peers = static_cast<std::uint32_t>(std::max(st.num_peers, 0));
  }
  return s;
}

std::uint64_t seeding_percent(std::uint64_t uploaded, std::uint64_t total) {
  std::uint64_t product = 0;
  // On overflow the product has wrapped to a small number, so it is replaced by the largest one.
  // Normally 150 bytes uploaded of 100 give 150 percent.
  if (__builtin_mul_overflow(uploaded, std::uint64_t{100}, &product)) product = UINT64_MAX;
  return product / std::max<std::uint64_t>(total, 1);
}

Engine::Engine(boost::asio::any_io_executor executor, std::shared_ptr<Timers> timers, BlockingPool& pool,
               std::filesystem::path data_dir, TorrentServiceOptions options)
    : executor_(std::move(executor)), timers_(std::move(timers)), pool_(pool), options_(options),
      config_(data_dir / "torrents") {}

void Engine::apply_settings(const SettingLookup& setting) {
  auto fresh = read_torrent_config(setting, config_.get().folder.parent_path());
  // Only the upload limit reaches a running session; the rest waits for the next engine start.
  if (auto s = existing_session()) s->set_upload_limit(fresh.upload_limit);
  config_.set(std::move(fresh));
}

proto::Result<std::shared_ptr<Session>> Engine::session() {
  std::lock_guard lock(session_mutex_);
  // The lock is held through the creation, so two first callers cannot make two sessions. A
  // failure stores nothing, and the next call tries again.
  if (session_) return session_;
  auto made = Session::create(config_.get(), executor_, options_.local_only);
  if (!made) return made;
  session_ = *made;
  return session_;
}

std::shared_ptr<Session> Engine::existing_session() const {
  // Waits while session() is creating one. The returned pointer keeps the session alive for the
  // caller.
  std::lock_guard lock(session_mutex_);
  return session_;
}

proto::Result<void> Engine::check_files(const std::string& url, const std::vector<std::uint64_t>& files) {
  const auto bytes = platform::read_file(torrent_side_path(config_.get().folder, url, "torrent"));
  // Without cached metainfo the number of files is unknown, so any choice passes here; the run
  // checks the indexes again before its add.
  if (!bytes) return {};
  auto meta = read_metainfo(*bytes);
  // An unreadable or refused list is not reported here either; the run does that itself.
  if (!meta || !meta->files) return {};
  const auto count = meta->files->size();
  for (const auto index : files) {
    // Indexes start at 0: of 3 files, 2 is the last valid one.
    if (index >= count) {
      return std::unexpected(proto::EngineError::invalid("the torrent has no file " + std::to_string(index) + " (it has " +
                                                         std::to_string(count) + ")"));
    }
  }
  return {};
}

boost::asio::awaitable<proto::Result<void>> Engine::set_files(std::string url, std::vector<std::uint64_t> files) {
  const auto handle = active_.find(url);
  // With no live torrent there is nothing to change, which counts as success.
  if (!handle || !existing_session()) co_return proto::Result<void>{};
  try {
    const auto count = handle->torrent_file() ? handle->torrent_file()->num_files() : 0;
    const std::set<std::uint64_t> chosen(files.begin(), files.end());
    // Every file starts as left out, so the choice replaces the earlier one: {1, 3} of 4 files
    // gives off, on, off, on. The list is handed over after the loop, so a bad index changes
    // nothing.
    std::vector<lt::download_priority_t> priorities(static_cast<std::size_t>(count), lt::dont_download);
    for (const auto index : chosen) {
      // The engine passes over an index it does not have; a refusal must be told.
      if (index >= priorities.size()) {
        co_return std::unexpected(proto::EngineError::torrent("file index out of range: " + std::to_string(index)));
      }
      priorities[index] = lt::default_priority;
    }
    handle->prioritize_files(priorities);
  } catch (const lt::system_error& e) {
    co_return std::unexpected(proto::EngineError::torrent(engine_error_text(e.code())));
  }
  co_return proto::Result<void>{};
}

// The side files stay, so a later run reuses the cached metainfo and the recorded target.
boost::asio::awaitable<void> Engine::stop(std::string url) { co_await delete_torrent(std::move(url)); }

boost::asio::awaitable<void> Engine::remove(std::string url, bool delete_files) {
  const auto folder = config_.get().folder;
  // Read before the "out" file is deleted below; afterwards the content's place would be unknown.
  const auto output = read_torrent_output(folder, url);
  // The torrent must leave the session before its content is moved away.
  co_await delete_torrent(url);
  // A side file that was never written is no reason to fail the removal.
  std::error_code ignored;
  std::filesystem::remove(torrent_side_path(folder, url, "torrent"), ignored);
  std::filesystem::remove(torrent_side_path(folder, url, "out"), ignored);
  if (delete_files && output) {
    if (auto trashed = platform::move_to_trash(*output); !trashed) {
      log::debug(log_target::kTorrent, "the torrent's files were not moved to the trash", {{"error", trashed.error()}});
    }
  }
}

proto::Result<std::vector<MetalinkFile>> Engine::import_metalink(std::string_view text) const {
  // The qualifier is needed: the bare name would find this member and call it again.
  return core::import_metalink(text);
}

}  // namespace orvane::core::torrent

namespace orvane::core {

std::shared_ptr<TorrentService> make_torrent_service(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<Timers> timers, BlockingPool& pool,
                                                     std::filesystem::path data_dir, TorrentServiceOptions options) {
  // Shared ownership is required, since run() calls shared_from_this() to keep the engine alive
  // while seeding.
  return std::make_shared<torrent::Engine>(std::move(executor), std::move(timers), pool, std::move(data_dir), options);
}

}  // namespace orvane::core
