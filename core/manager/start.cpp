// Starting a download: the running entry, the row stamp, "downloading", the job and its task.

#include "base/json/json.hpp"
#include "base/url.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/learned_limits.hpp"
#include "core/manager/login_host.hpp"
#include "core/manager/parts.hpp"
#include "core/manager/request_rules.hpp"
#include "core/manager/tasks.hpp"
#include "core/db/transaction.hpp"
#include "core/settings/keys.hpp"
#include "core/settings/snapshot.hpp"

namespace orvane::core {
namespace {

constexpr std::uint64_t kMaxTotalConnections = 512;
constexpr std::uint32_t kNoRetryLimit = 4294967295u;
constexpr std::uint32_t kDefaultRetries = 20;
constexpr std::uint32_t kQueueRetries = 3;

// Unset means 20 and 0 means no limit; a number too large for 32 bits is cut to the largest value.
std::uint32_t retry_limit(std::optional<std::uint64_t> n, bool from_queue) {
  std::uint32_t limit = kDefaultRetries;
  if (n) {
    limit = *n == 0 ? kNoRetryLimit : static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, kNoRetryLimit));
  }
  // A queue's run gets 3 at most, even where the setting says no limit; a setting of 2 stays 2.
  return from_queue ? std::min(limit, kQueueRetries) : limit;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  // Unsigned, because std::isalnum is undefined for negative values.
  for (const unsigned char c : name) {
    // RFC 9110 token characters.
    const bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (const unsigned char c : value) {
    // Tab is the one control character let through. CR and LF are refused, so a value cannot end
    // its header line and begin another; bytes from 128 up pass, and so does an empty value.
    if (c != '\t' && (c < 32 || c == 127)) return false;
  }
  return true;
}

proto::Result<void> ManagerCore::start(const std::string& id) {
  auto download = get_download(id);
  if (!download) return std::unexpected(download.error());
  return start(std::move(*download));
}

proto::Result<void> ManagerCore::start(proto::Download known) {
  // Copied, because `known` is moved away in the first round.
  const std::string id = known.id;
  // A pause shortly before leaves its transfer winding down; the start then waits for its end
  // instead of being lost. A second try covers the old transfer leaving the table in between.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second round reads the row again, as the transfer that just ended may have changed its
    // state, for instance to completed.
    auto download = attempt == 0 ? proto::Result<proto::Download>(std::move(known)) : get_download(id);
    if (!download) return std::unexpected(download.error());
    if (download->state == proto::DownloadState::Completed) {
      return std::unexpected(proto::EngineError::invalid("already completed"));
    }
    auto started = register_running(*download);
    if (!started.inserted) {
      // Success here means only that the wish is noted in the old entry; run_download_task starts
      // the download once that transfer has ended.
      if (running_.start_when_stopped(id)) return {};
      continue;
    }
    // A start that fails leaves no entry behind: the download would otherwise count as running for
    // good, and pause, restart and the queues would all act on a transfer that does not exist.
    auto launched = launch(*download, started);
    if (!launched) (void)running_.remove(id);
    return launched;
  }
  return {};
}

// Takes the download's place in the running table. `add` refuses a second entry, so of two starts
// at the same time only one gets `inserted` and may go on. The handles returned are the ones given
// to the entry, which is how a cancel or a new rate set through the table reaches the transfer.
ManagerCore::Started ManagerCore::register_running(const proto::Download& download) {
  Started s;
  s.progress = std::make_shared<TaskProgress>();
  s.limiter = std::make_shared<Limiter>(timers_, download.speed_limit.value_or(0));
  // Being in a queue is not enough: the row must be waiting as queued and its queue must be
  // started. A queued download whose queue is not started runs as a plain start, with the full
  // retry limit.
  s.from_queue = download.state == proto::DownloadState::Queued && download.queue_id && book_.started(*download.queue_id);
  s.inserted = running_.add(download.id, {download.queue_id, std::nullopt, s.cancel, s.progress, s.limiter, 0.0,
                                          s.from_queue});
  return s;
}

// Needs the entry made by register_running, and leaves its removal on failure to the caller.
// Everything that can return an error comes before the spawn, so an error means that no transfer
// task was made.
proto::Result<void> ManagerCore::launch(const proto::Download& download, const Started& started) {
  // The body is read before anything is stored, so a download whose body cannot be read keeps its
  // state instead of showing "downloading" with nothing running.
  auto columns = with_database([&](Database& db) { return stored_job_columns(db, download.id); });
  if (!columns) return std::unexpected(columns.error());
  if (!columns->post) return std::unexpected(columns->post.error());
  auto job = build_job(download, started, *columns);
  // build_job moves the addresses, the media text and the proxy out of the columns but leaves the
  // body, so it can still be taken here.
  if (*columns->post) job.post = PostBody{std::move((*columns->post)->body), std::move((*columns->post)->type)};
  // Every road to a transfer comes through here: the name (and so the part file) is the
  // download's own before a byte is written.
  auto name = claim_name(download.id, download.dir, download.filename, job.overwrite);
  if (!name) return std::unexpected(name.error());
  // Replaces the row's name that build_job filled in; the stamp below gets the same name, so job
  // and row agree.
  job.filename = *name;
  const std::int64_t now = timers_->unix_millis();
  // The stamp and the state in one commit: a start is one write to the row, not two.
  auto stamped = with_database([&](Database& db) {
    return Transaction::run(db, [&]() -> proto::Result<WrittenRow> {
      if (auto done = stamp_start(db, download.id, now, *name); !done) return std::unexpected(std::move(done.error()));
      return update_state(db, download.id, proto::DownloadState::Downloading, std::nullopt);
    });
  });
  if (!stamped) return std::unexpected(std::move(stamped.error()));
  // Announced only after the commit, so no state is reported that the database then refused.
  if (*stamped) emit_written(std::move(**stamped));
  spawn_transfer(download.id, std::move(job), started);
  return {};
}

// The task holds the manager by shared pointer, which keeps it alive until the transfer has ended.
// Token and progress are those of the running entry.
void ManagerCore::spawn_transfer(const std::string& id, DownloadJob job, const Started& started) {
  spawn_download_task(id, run_download_task(shared_from_this(), id, std::move(job), started.cancel, started.progress),
                      DownloadTask::Transfer, started.progress);
}

// Starts a download right after its probe, with the probe's facts, the start stamp and the new
// state in one transaction. Busy means that it has a running entry already and nothing was
// changed; Gone means that store_probe_facts placed nothing. The entry is taken first, so every
// way out that fails after that must remove it again.
proto::Result<ManagerCore::ProbedStart> ManagerCore::start_probed(const proto::Download& download, const ProbeFacts& facts) {
  const std::string& id = download.id;
  auto started = register_running(download);
  if (!started.inserted) return ProbedStart::Busy;
  // The probe claimed this name already, as a start does: the claim only confirms it.
  auto name = claim_name(id, facts.dir, facts.filename, false);
  if (!name) {
    (void)running_.remove(id);
    return std::unexpected(std::move(name.error()));
  }
  struct Written {
    proto::Download row;
    JobColumns columns;
  };
  const std::int64_t now = timers_->unix_millis();
  // The job's columns are read in the same transaction, so nothing changed since the probe is missed.
  auto written = with_database([&](Database& db) {
    return Transaction::run(db, [&]() -> proto::Result<std::optional<Written>> {
      auto placed = store_probe_facts(db, id, facts);
      if (!placed) return std::unexpected(std::move(placed.error()));
      // Returned as a value and not as an error, so that it ends as Gone below.
      if (!*placed) return std::nullopt;
      auto columns = stored_job_columns(db, id);
      if (!columns) return std::unexpected(std::move(columns.error()));
      if (!columns->post) return std::unexpected(columns->post.error());
      if (auto done = stamp_start(db, id, now, *name); !done) return std::unexpected(std::move(done.error()));
      auto row = update_state(db, id, proto::DownloadState::Downloading, std::nullopt);
      if (!row) return std::unexpected(std::move(row.error()));
      // The facts were placed earlier in this same transaction, so a missing row is an error here
      // and not Gone.
      if (!*row) return std::unexpected(proto::EngineError::db("download row vanished during its start"));
      return Written{std::move(**row), std::move(*columns)};
    });
  });
  if (!written || !*written) {
    (void)running_.remove(id);
    if (!written) return std::unexpected(std::move(written.error()));
    return ProbedStart::Gone;
  }
  auto& [row, columns] = **written;
  // Uses the row the transaction returned, not the `download` argument, which was read before the
  // probe's facts were stored.
  auto job = build_job(row, started, columns);
  if (*columns.post) job.post = PostBody{std::move((*columns.post)->body), std::move((*columns.post)->type)};
  job.filename = *name;
  // The row is given away here, so build_job must have read it by now.
  emit_written(std::move(row));
  spawn_transfer(id, std::move(job), started);
  return ProbedStart::Started;
}

// Gathers what the transfer needs from the row, its columns, the settings and the manager's own
// records. It uses up `columns`: addresses, media text and proxy are moved out, so the same
// columns cannot serve a second job.
DownloadJob ManagerCore::build_job(const proto::Download& download, const Started& started, JobColumns& columns) {
  // The list must name each key read through `s`, also those read by the helpers that receive it:
  // request_headers, connection_semaphore and host_connection_override.
  const SettingsSnapshot s(settings_, {keys::kConnPerDownload.name, keys::kConnUserAgent.name,
                                       keys::kDownloadMinFreeSpace.name, keys::kDownloadOnConflict.name,
                                       keys::kConnMaxRetries.name, keys::kDownloadIgnoreMtimeChange.name,
                                       keys::kDownloadPreallocate.name, keys::kDownloadTempDir.name,
                                       keys::kConnMaxTotal.name, keys::kConnPerHostOverrides.name});
  DownloadJob job;
  auto addresses = transfer_addresses(download.id, std::move(columns.addresses));
  job.url = std::move(addresses.url);
  job.dir = download.dir;
  job.filename = download.filename;
  // First of three steps: the row's own count or the setting, then a host override that replaces
  // either, then the learned cap that can only lower the result. A row with 8, an override of 16
  // and a cap of 4 give 4; an override of 2 stays 2.
  job.connections = download.connections ? *download.connections : s.get(keys::kConnPerDownload);
  job.headers = request_headers(download, columns.headers_json, s);
  job.mirrors = std::move(addresses.mirrors);
  job.limiters.push_back(limiters_.global());
  // The same object as in the running entry, so `set_rate` acts on the transfer while it runs.
  job.limiters.push_back(started.limiter);
  if (download.queue_id) job.limiters.push_back(limiters_.queue(*download.queue_id));
  job.min_free_space = s.get(keys::kDownloadMinFreeSpace).value_or(0);
  // Asked for on its own line, so the mark is taken even when one of the other two conditions
  // already decides.
  const bool marked = book_.take_restart_overwrite(download.id);
  job.overwrite = marked || download.sync || s.get(keys::kDownloadOnConflict) == "overwrite";
  job.max_retries = retry_limit(s.get(keys::kConnMaxRetries), started.from_queue);
  job.ignore_mtime_change = s.get(keys::kDownloadIgnoreMtimeChange);
  job.preallocate = s.get(keys::kDownloadPreallocate);
  if (auto temp = s.get_if_set(keys::kDownloadTempDir)) job.temp_dir = std::move(*temp);
  job.semaphore = connection_semaphore(s);
  // Lower-cased because the override names are compared byte by byte. An address that does not
  // parse or has no host keeps its count.
  if (auto url = base::Url::parse(download.url); url && !url->hostname().empty()) {
    if (auto v = host_connection_override(base::ascii_lower(url->hostname()), s)) job.connections = *v;
  }
  // A server that refused connections beyond a count before gets no more than that.
  if (const auto cap = learned_connection_cap(*this, {download.url, download.final_url.value_or("")})) {
    job.connections = std::min<std::uint64_t>(job.connections, *cap);
  }
  job.kind = download.kind;
  job.torrent_files = torrent_files_from(columns.torrent_files);
  job.media_json = std::move(columns.media_json);
  job.proxy = download_proxy(download.id, std::move(columns.proxy));
  job.login = site_login_for_url(*this, download.url);
  // Facts probed without the site login do not stand for the run, which probes with it.
  if (auto found = fresh_probes_.take(download.id); found && !job.login) job.probed = std::move(*found);
  return job;
}

HeaderMap ManagerCore::request_headers(const proto::Download& download) {
  const auto stored = with_database([&](Database& db) { return stored_headers_json(db, download.id); });
  return request_headers(download, stored, settings_);
}

// Builds the headers in layers, where a later one replaces an earlier one of the same name: stored
// headers, secret headers, the referer and the cookies. The User-Agent setting only fills a gap.
// Names and values that fail the checks are dropped without an error.
HeaderMap ManagerCore::request_headers(const proto::Download& download, const std::optional<std::string>& stored,
                                   const SettingReader& s) {
  HeaderMap headers;
  bool has_secrets = false;
  if (stored) {
    if (auto parsed = json::parse(*stored); parsed && parsed->is_object()) {
      for (const auto& [name, value] : parsed->items()) {
        // A null value marks a header whose value is kept in the credential store.
        has_secrets = has_secrets || value.is_null();
        if (!value.is_string() || !is_valid_header_name(name)) continue;
        const auto& text = value.get_ref<const std::string&>();
        if (is_valid_header_value(text)) headers.insert_or_assign(name, text);
      }
    }
  }
  // When no null was seen, only memory is asked, so a download without marked headers causes no
  // read of the credential store here.
  for (const auto& [name, value] : secrets_.get(download.id, has_secrets).headers) {
    if (is_valid_header_name(name) && is_valid_header_value(value)) headers.insert_or_assign(name, value);
  }
  if (const auto agent = s.get_if_set(keys::kConnUserAgent);
      agent && is_valid_header_value(*agent) && !headers.contains("User-Agent")) {
    headers.insert_or_assign("User-Agent", *agent);
  }
  if (download.referer && is_valid_header_value(*download.referer)) headers.insert_or_assign("Referer", *download.referer);
  const auto cookies = book_.cookies(download.id);
  if (cookies && is_valid_header_value(*cookies)) headers.insert_or_assign("Cookie", *cookies);
  return headers;
}

std::optional<std::vector<std::uint64_t>> ManagerCore::torrent_files(const std::string& id) {
  return torrent_files_from(with_database([&](Database& db) { return stored_torrent_files(db, id); }));
}

// All or nothing: [0, 2] gives both numbers, while [0, "x"] gives no list at all instead of a
// shorter one. An empty array gives an empty list, which is not the same as none.
std::optional<std::vector<std::uint64_t>> ManagerCore::torrent_files_from(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::uint64_t> files;
  for (const auto& v : *parsed) {
    const auto n = unsigned_integer(v);
    if (!n) return std::nullopt;
    files.push_back(*n);
  }
  return files;
}

std::shared_ptr<AsyncSemaphore> ManagerCore::connection_semaphore() { return connection_semaphore(settings_); }

std::shared_ptr<AsyncSemaphore> ManagerCore::connection_semaphore(const SettingReader& s) {
  std::uint64_t n = s.get(keys::kConnMaxTotal);
  // A setting of 0 becomes 1, so that transfers can still connect, and 1000 becomes 512.
  n = std::clamp<std::uint64_t>(n, 1, kMaxTotalConnections);
  return limiters_.connections(n);
}

std::uint64_t ManagerCore::default_connections() const {
  return setting(keys::kConnPerDownload);
}

std::optional<std::uint64_t> ManagerCore::host_connection_override(std::string_view host) const {
  return host_connection_override(host, settings_);
}

// The names are compared as they stand, so the caller must pass the host in lower case.
std::optional<std::uint64_t> ManagerCore::host_connection_override(std::string_view host, const SettingReader& s) {
  const auto overrides = s.get(keys::kConnPerHostOverrides);
  if (!overrides.is_object() || overrides.empty()) return std::nullopt;
  // An exact name goes before the patterns and ends the search, even if its value is not an
  // unsigned integer; there is then no override.
  if (auto it = overrides.find(std::string(host)); it != overrides.end()) return unsigned_integer(*it);
  // Members in byte order; "*.b.c" covers b.c and every name that ends in ".b.c", not "xb.c".
  for (const auto& [name, value] : overrides.items()) {
    if (name.size() < 2 || !name.starts_with("*.")) continue;
    const std::string_view suffix = std::string_view(name).substr(2);
    const bool bare = host == suffix;
    // For a.b.c and the suffix b.c the byte at 5 - 3 - 1 = 1 is the dot; for xb.c the byte at 0 is
    // an x, so it does not match. The size test comes first and keeps the index from going below
    // 0.
    const bool below = host.size() > suffix.size() && host.ends_with(suffix) &&
                       (suffix.empty() || host[host.size() - suffix.size() - 1] == '.');
    // The first match wins, not the most specific: with "*.b.c" and "*.z.b.c" both set, x.z.b.c
    // takes the value of "*.b.c".
    if (bare || below || suffix.empty()) return unsigned_integer(value);
  }
  return std::nullopt;
}

// Carries one transfer from its run to its end: mark the entry as ended, hand the outcome over,
// take the entry out, and start again if asked. The entry stays until handle_result has returned,
// so whoever waits for its removal finds the outcome already dealt with.
boost::asio::awaitable<void> run_download_task(std::shared_ptr<ManagerCore> manager, std::string id, DownloadJob job,
                                               CancellationToken cancel, std::shared_ptr<TaskProgress> progress) {
  auto client = manager->client_for(job.proxy);
  auto outcome = co_await manager->runner().run(std::move(client), std::move(job), cancel, progress);
  manager->running().mark_ended(id);
  manager->handle_result(id, outcome, *progress);
  // A transfer that finished after all has nothing left to start.
  const bool finished = outcome && std::holds_alternative<Completed>(*outcome);
  // Must come before the new start: with the old entry still there, `start` would only note the
  // wish on a transfer that is already over.
  const bool again = manager->running().remove(id);
  if (again && !finished && !manager->shutting_down()) {
    // A failure can only be logged, as the caller who asked for this start was already told that
    // it succeeded.
    if (auto restarted = manager->start(id); !restarted) {
      log::warn(log_target::kManager, "download could not be started again", {{"id", id}, {"error", restarted.error().display()}});
    }
  }
  // Done after the removal, however the transfer ended, so the table no longer holds this entry
  // when the dispatcher wakes.
  manager->wake_dispatcher();
}

}  // namespace orvane::core
