// The run of a torrent download: the metainfo from its source, the target, the add, then progress
// passes until it is finished, fails or is stopped.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "base/url_detail.hpp"
#include "async/files.hpp"
#include "async/spawn.hpp"
#include "core/names/filename.hpp"
#include "core/names/torrent_name.hpp"
#include "core/torrent/engine.hpp"
#include "core/torrent/metainfo.hpp"
#include "platform/files.hpp"

namespace orvane::core::torrent {
namespace {

constexpr auto kProgressPass = std::chrono::milliseconds(500);
// A torrent file is small; anything far beyond this is not one.
constexpr std::size_t kMaxTorrentFile = 64 * 1024 * 1024;

using Bytes = std::string;
// The metainfo, or none when the run was stopped first.
using Source = proto::Result<std::optional<Bytes>>;

std::shared_ptr<lt::torrent_info> parse_torrent(const Bytes& bytes, lt::error_code& ec) {
  auto info = std::make_shared<lt::torrent_info>(lt::span<const char>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())),
                                                 ec, lt::from_span);
  if (ec) return nullptr;
  return info;
}

bool parses(const Bytes& bytes) {
  lt::error_code ec;
  return parse_torrent(bytes, ec) != nullptr;
}

// The local path of a "file:" address: an empty host or "localhost" only, never a share.
proto::Result<std::filesystem::path> file_address_path(std::string_view url) {
  const auto bad = proto::EngineError::invalid("bad file address");
  auto parsed = base::Url::parse(url);
  if (!parsed || parsed->scheme() != "file") return std::unexpected(bad);
  if (!parsed->hostname().empty() && parsed->hostname() != "localhost") return std::unexpected(bad);
  const auto path = base::url_detail::percent_decode(parsed->pathname());
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::unexpected(bad);
  return std::filesystem::path(path);
}

boost::asio::awaitable<proto::Result<Bytes>> fetch_torrent(const net::HttpClient& client, const std::string& url,
                                                          const CancellationToken& cancel) {
  net::HttpRequest request;
  request.url = url;
  auto response = co_await client.send(std::move(request), cancel);
  if (!response) co_return std::unexpected(std::move(response.error()));
  const int status = response->status();
  if (status < 200 || status > 299) co_return std::unexpected(proto::EngineError::status(static_cast<std::uint16_t>(status)));
  co_return co_await response->read_all(cancel, kMaxTorrentFile);
}

// A magnet link's trackers, for the metainfo built from its metadata.
std::vector<std::string> magnet_trackers(const std::string& url) {
  lt::error_code ec;
  const auto params = lt::parse_magnet_uri(url, ec);
  if (ec) return {};
  return std::vector<std::string>(params.trackers.begin(), params.trackers.end());
}

// The peers a magnet link names (x.pe): without DHT they may be the only way to the swarm, for
// the download as much as for the metadata.
std::vector<lt::tcp::endpoint> magnet_peers(const std::string& url) {
  if (!url.starts_with("magnet:")) return {};
  lt::error_code ec;
  const auto params = lt::parse_magnet_uri(url, ec);
  if (ec) return {};
  return std::vector<lt::tcp::endpoint>(params.peers.begin(), params.peers.end());
}

proto::EngineError already_listed() { return proto::EngineError::torrent("this torrent is already in the list"); }

// Metainfo bytes around the raw info section the peers sent, so the info hash stays exact.
Bytes metainfo_from(const lt::torrent_info& info, const std::vector<std::string>& trackers) {
  lt::entry e(lt::entry::dictionary_t);
  const auto section = info.info_section();
  e["info"] = lt::entry(lt::entry::preformatted_type(section.begin(), section.end()));
  if (!trackers.empty()) {
    lt::entry::list_type tiers;
    for (const auto& t : trackers) tiers.emplace_back(lt::entry::list_type{lt::entry(t)});
    e["announce"] = trackers.front();
    e["announce-list"] = std::move(tiers);
  }
  Bytes out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

// The smallest non-zero rate of the limiters, 0 when none limits.
std::uint64_t download_limit(const DownloadJob& job) {
  std::uint64_t smallest = 0;
  for (const auto& l : job.limiters) {
    const auto rate = l ? l->rate() : 0;
    if (rate != 0 && (smallest == 0 || rate < smallest)) smallest = rate;
  }
  return std::min(smallest, kRateCap);
}

std::string name_candidate(const lt::torrent_info& info, const std::string& url) {
  const auto& files = info.files();
  const std::string candidate = files.num_files() > 1 ? info.name() : files.file_path(lt::file_index_t{0});
  const auto last = std::filesystem::path(candidate).filename().string();
  const auto cleaned = last.empty() ? std::string() : sanitize_filename(base::to_valid_utf8(last));
  return cleaned.empty() ? torrent_display_name(url) : cleaned;
}

std::filesystem::path choose_target(const DownloadJob& job, const std::string& name) {
  const auto path = job.dir / name;
  std::error_code ec;
  const bool taken = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  if (ec || !taken || job.overwrite) return path;
  return unique_path(job.dir, name);
}

// The add of the download pass. The engine would name the files after the metainfo; they are put
// at the target instead, so a picked free name is what gets written.
proto::Result<lt::add_torrent_params> download_params(std::shared_ptr<lt::torrent_info> info, const DownloadJob& job,
                                                      const std::filesystem::path& target, bool file_list) {
  lt::add_torrent_params p;
  const auto& files = info->files();
  if (file_list) {
    p.save_path = target.string();
    for (const auto i : files.file_range()) {
      const std::filesystem::path path = files.file_path(i);
      auto inner = path.lexically_relative(*path.begin());
      p.renamed_files[i] = inner.empty() || inner == "." ? path.filename().string() : inner.string();
    }
  } else {
    p.save_path = target.has_parent_path() ? target.parent_path().string() : job.dir.string();
    p.renamed_files[lt::file_index_t{0}] = target.filename().string();
  }
  if (job.torrent_files) {
    p.file_priorities.assign(static_cast<std::size_t>(files.num_files()), lt::dont_download);
    for (const auto index : *job.torrent_files) {
      if (index >= p.file_priorities.size()) {
        return std::unexpected(proto::EngineError::torrent("file index out of range: " + std::to_string(index)));
      }
      p.file_priorities[index] = lt::default_priority;
    }
  }
  if (const auto limit = download_limit(job)) p.download_limit = engine_rate(limit);
  p.peers = magnet_peers(job.url);
  p.ti = std::move(info);
  return p;
}

void publish(const TorrentStats& s, TaskProgress& progress) {
  const std::uint64_t extra = s.live && s.fetched > s.verified ? s.fetched - s.verified : 0;
  progress.downloaded.store(std::min(s.progress + extra, s.total));
  progress.size.store(s.total);
  progress.connections.store(s.live ? s.peers : 0);
}

// Seeding outlives the run, so it holds the engine itself.
boost::asio::awaitable<void> seed_detached(std::shared_ptr<Engine> engine, std::string url, TorrentHandle handle) {
  co_await engine->seed_torrent(std::move(url), std::move(handle));
}

}  // namespace

// Adds a magnet link only for its metadata and takes it out again, also when stopped.
boost::asio::awaitable<Source> magnet_metadata(Engine& engine, Session& s, const std::string& url,
                                               const CancellationToken& cancel) {
  lt::error_code ec;
  auto params = lt::parse_magnet_uri(url, ec);
  if (ec) co_return std::unexpected(proto::EngineError::torrent(engine_error_text(ec)));
  params.save_path = (engine.config().folder / "files").string();
  params.flags |= lt::torrent_flags::upload_mode;
  params.flags &= ~lt::torrent_flags::auto_managed;
  params.flags &= ~lt::torrent_flags::paused;
  // The session holds the torrent already, for another download: an add would give its handle,
  // and the removal below would take it from under that download.
  if (s.raw().find_torrent(params.info_hashes.get_best()).is_valid()) co_return std::unexpected(already_listed());
  const auto handle = s.raw().add_torrent(std::move(params), ec);
  if (ec) co_return std::unexpected(proto::EngineError::torrent(engine_error_text(ec)));

  // Conditions are named and moved in: g++ 12 destroys lambda temporaries of a co_await expression
  // twice.
  std::function<bool()> ready = [handle] {
    const auto st = handle.status(lt::torrent_handle::query_torrent_file);
    return st.has_metadata || static_cast<bool>(st.errc);
  };
  (void)co_await s.wait_until(std::move(ready), engine.timers(), Timers::Clock::time_point::max(), cancel);
  Source out = std::optional<Bytes>{};
  const auto st = handle.status();
  if (!cancel.is_cancelled()) {
    if (st.errc) {
      out = std::unexpected(proto::EngineError::torrent(engine_error_text(st.errc)));
    } else if (const auto info = handle.torrent_file()) {
      out = std::optional<Bytes>(metainfo_from(*info, magnet_trackers(url)));
    } else {
      out = std::unexpected(proto::EngineError::torrent("no metadata"));
    }
  }
  const auto hash = handle.info_hashes().get_best();
  s.raw().remove_torrent(handle);
  const CancellationToken never;
  std::function<bool()> gone = [&s, hash] { return !s.raw().find_torrent(hash).is_valid(); };
  (void)co_await s.wait_until(std::move(gone), engine.timers(), engine.timers().now() + kSessionWait, never);
  co_return out;
}

boost::asio::awaitable<Source> add_torrent_source(Engine& engine, const net::HttpClient& client, Session& s,
                                                  const std::string& url, const CancellationToken& cancel) {
  const auto cache = torrent_side_path(engine.config().folder, url, "torrent");
  if (auto cached = platform::read_file(cache)) {
    if (parses(*cached)) co_return std::optional<Bytes>(std::move(*cached));
    // A cache cut short would fail every run: drop it and fetch again.
    std::error_code ignored;
    std::filesystem::remove(cache, ignored);
  }

  proto::Result<Bytes> bytes = Bytes();
  if (url.starts_with("magnet:")) {
    auto meta = co_await magnet_metadata(engine, s, url, cancel);
    if (!meta || !*meta) co_return meta;
    bytes = std::move(**meta);
  } else if (url.starts_with("file:")) {
    auto path = file_address_path(url);
    if (!path) co_return std::unexpected(path.error());
    auto read = platform::read_file(*path);
    if (!read) co_return std::unexpected(proto::EngineError::io("cannot read " + path->string()));
    bytes = std::move(*read);
  } else {
    bytes = co_await fetch_torrent(client, url, cancel);
  }
  if (cancel.is_cancelled()) co_return std::optional<Bytes>{};
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));

  lt::error_code ec;
  if (!parse_torrent(*bytes, ec)) co_return std::unexpected(proto::EngineError::torrent("not a torrent file: " + ec.message()));
  if (auto written = co_await replace_file_on(engine.pool(), cache, *bytes); !written) {
    co_return std::unexpected(written.error());
  }
  co_return std::optional<Bytes>(std::move(*bytes));
}

boost::asio::awaitable<proto::Result<RunOutcome>> Engine::run(net::SharedHttpClient client, DownloadJob job,
                                                                        CancellationToken cancel,
                                                                        std::shared_ptr<TaskProgress> progress) {
  auto made = session();
  if (!made) co_return std::unexpected(made.error());
  auto s = *made;
  const auto folder = config().folder;
  const std::string url = job.url;

  auto source = co_await add_torrent_source(*this, *client, *s, url, cancel);
  if (!source) co_return std::unexpected(std::move(source.error()));
  if (!*source) co_return Stopped{};
  const Bytes bytes = std::move(**source);

  lt::error_code ec;
  auto info = parse_torrent(bytes, ec);
  if (!info) co_return std::unexpected(proto::EngineError::torrent(engine_error_text(ec)));
  // The engine would clean up a path that climbs out of the folder or names another place and
  // write it anyway; such a file list is refused before anything is written.
  const auto meta = read_metainfo(bytes);
  if (!meta) co_return std::unexpected(meta.error());
  if (!meta->files) co_return std::unexpected(proto::EngineError::torrent("the torrent's file list is not safe to write"));
  // One torrent, one download: another address or a magnet of it would share its handle.
  const auto existing = s->raw().find_torrent(info->info_hashes().get_best());
  if (existing.is_valid() && active_.held_elsewhere(url, existing)) co_return std::unexpected(already_listed());

  std::filesystem::path target;
  if (auto recorded = read_torrent_output(folder, url)) {
    target = *recorded;
  } else {
    target = choose_target(job, name_candidate(*info, url));
    auto written = co_await replace_file_on(pool_, torrent_side_path(folder, url, "out"), base::to_valid_utf8(target.string()));
    if (!written) co_return std::unexpected(written.error());
  }

  auto params = download_params(std::move(info), job, target, meta->has_file_list);
  if (!params) co_return std::unexpected(params.error());
  // The session's plain-file storage takes the choice of files from a later call only: with the
  // add's own list it would write the edges of left-out files into files of their own. The torrent
  // waits, outside the queue, until the choice is in; then the queue starts it as usual.
  std::vector<lt::download_priority_t> chosen = std::move(params->file_priorities);
  params->file_priorities.clear();
  const bool choose = !chosen.empty();
  if (choose) {
    params->flags |= lt::torrent_flags::paused;
    params->flags &= ~lt::torrent_flags::auto_managed;
  }
  auto handle = std::make_shared<const lt::torrent_handle>(s->raw().add_torrent(std::move(*params), ec));
  if (ec) co_return std::unexpected(proto::EngineError::torrent(engine_error_text(ec)));
  if (choose) {
    handle->prioritize_files(chosen);
    handle->set_flags(lt::torrent_flags::auto_managed);
  }
  // Another address added the same torrent meanwhile and holds the handle: it stays theirs.
  if (!active_.put_unless_held(url, handle)) co_return std::unexpected(already_listed());

  for (;;) {
    const auto stats = read_stats(*handle);
    publish(stats, *progress);
    if (stats.error) {
      co_await delete_torrent(url);
      co_return std::unexpected(proto::EngineError::torrent(*stats.error));
    }
    if (stats.finished) {
      spawn_detached(executor_, seed_detached(shared_from_this(), url, handle), "seeding");
      co_return Completed{target};
    }
    if (!co_await timers_->sleep_until(timers_->now() + kProgressPass, cancel)) {
      co_await delete_torrent(url);
      co_return Stopped{};
    }
  }
}

}  // namespace orvane::core::torrent
