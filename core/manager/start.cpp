// Starting a download: the running entry, the row stamp, "downloading", the job and its task.

#include "base/json/json.hpp"
#include "base/url.hpp"
#include "core/log/log.hpp"
#include "core/log/targets.hpp"
#include "core/manager/learned_limits.hpp"
#include "core/manager/manager.hpp"
#include "core/settings/keys.hpp"

// g++ 12 pairs asio's frame operator delete with the ::operator new it inlines and warns falsely
// on coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::core {
namespace {

constexpr std::uint64_t kMaxTotalConnections = 512;
constexpr std::uint32_t kNoRetryLimit = 4294967295u;
constexpr std::uint32_t kDefaultRetries = 20;
constexpr std::uint32_t kQueueRetries = 3;

std::optional<std::string> optional_text_column(Database& db, std::string_view sql, const std::string& id) {
  auto st = db.prepare(sql);
  if (!st || !st->bind_text(1, id)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto text = st->column_optional_text(0);
  if (!text) return std::nullopt;
  return *text;
}

bool flag_setting(const json::Value& value, bool fallback) { return value.is_boolean() ? value.get<bool>() : fallback; }

std::uint32_t retry_limit(const json::Value& value, bool from_queue) {
  std::uint32_t limit = kDefaultRetries;
  if (const auto n = unsigned_integer(value)) {
    limit = *n == 0 ? kNoRetryLimit : static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, kNoRetryLimit));
  }
  return from_queue ? std::min(limit, kQueueRetries) : limit;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    // RFC 9110 token characters.
    const bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 32 || c == 127)) return false;
  }
  return true;
}

proto::Result<void> Manager::start(const std::string& id) {
  // A pause shortly before leaves its transfer winding down; the start then waits for its end
  // instead of being lost. A second try covers the old transfer leaving the table in between.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto download = get_download(id);
    if (!download) return std::unexpected(download.error());
    if (download->state == proto::DownloadState::Completed) {
      return std::unexpected(proto::EngineError::invalid("already completed"));
    }
    auto started = register_running(*download);
    if (!started.inserted) {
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

Manager::Started Manager::register_running(const proto::Download& download) {
  Started s;
  s.progress = std::make_shared<TaskProgress>();
  s.limiter = std::make_shared<Limiter>(timers_, download.speed_limit.value_or(0));
  s.from_queue = download.state == proto::DownloadState::Queued && download.queue_id && book_.started(*download.queue_id);
  s.inserted = running_.add(download.id, {download.queue_id, std::nullopt, s.cancel, s.progress, s.limiter, 0.0,
                                          s.from_queue});
  return s;
}

proto::Result<void> Manager::launch(const proto::Download& download, const Started& started) {
  // The body is read before anything is stored, so a download whose body cannot be read keeps its
  // state instead of showing "downloading" with nothing running.
  auto post = read_post_body(download.id);
  if (!post) return std::unexpected(post.error());
  auto job = build_job(download, started);
  job.post = std::move(*post);
  // Every road to a transfer comes through here: the name (and so the part file) is the
  // download's own before a byte is written.
  auto name = claim_name(download.id, download.dir, download.filename, job.overwrite);
  if (!name) return std::unexpected(name.error());
  job.filename = *name;
  const std::int64_t now = timers_->unix_millis();
  const std::array<BoundValue, 3> stamp{download.id, now, *name};
  auto stamped = with_database([&](Database& db) {
    return execute(db,
                   "UPDATE downloads SET filename=?3, started_at=coalesce(started_at,?2), last_try_at=?2, "
                   "error_code=NULL, error_message=NULL WHERE id=?1",
                   stamp);
  });
  if (!stamped) return stamped;
  if (auto set = set_state(download.id, proto::DownloadState::Downloading); !set) return set;
  spawn_download_task(download.id,
                      run_download_task(shared_from_this(), download.id, std::move(job), started.cancel, started.progress),
                      DownloadTask::Transfer, started.progress);
  return {};
}

DownloadJob Manager::build_job(const proto::Download& download, const Started& started) {
  DownloadJob job;
  auto addresses = transfer_addresses(download.id);
  job.url = std::move(addresses.url);
  job.dir = download.dir;
  job.filename = download.filename;
  job.connections = download.connections ? *download.connections : default_connections();
  job.headers = request_headers(download);
  job.mirrors = std::move(addresses.mirrors);
  job.limiters.push_back(limiters_.global());
  job.limiters.push_back(started.limiter);
  if (download.queue_id) job.limiters.push_back(limiters_.queue(*download.queue_id));
  job.min_free_space = unsigned_integer(setting("download.min_free_space")).value_or(0);
  const bool marked = book_.take_restart_overwrite(download.id);
  const auto conflict = setting("download.on_conflict");
  job.overwrite = marked || download.sync || (conflict.is_string() && conflict.get<std::string>() == "overwrite");
  job.max_retries = retry_limit(setting("conn.max_retries"), started.from_queue);
  job.ignore_mtime_change = flag_setting(setting("download.ignore_mtime_change"), true);
  job.preallocate = flag_setting(setting("download.preallocate"), true);
  const auto temp = setting("download.temp_dir");
  if (temp.is_string() && !temp.get<std::string>().empty()) job.temp_dir = temp.get<std::string>();
  job.semaphore = connection_semaphore();
  if (auto url = base::Url::parse(download.url); url && !url->hostname().empty()) {
    if (auto v = host_connection_override(base::ascii_lower(url->hostname()))) job.connections = *v;
  }
  // A server that refused connections beyond a count before gets no more than that.
  if (const auto cap = learned_connection_cap(*this, {download.url, download.final_url.value_or("")})) {
    job.connections = std::min<std::uint64_t>(job.connections, *cap);
  }
  job.kind = download.kind;
  job.torrent_files = torrent_files(download.id);
  job.media_json = with_database(
      [&](Database& db) { return optional_text_column(db, "SELECT media_json FROM downloads WHERE id=?1", download.id); });
  job.proxy = download_proxy(download.id);
  return job;
}

proto::Result<std::optional<PostBody>> Manager::read_post_body(const std::string& id) {
  return with_database([&](Database& db) -> proto::Result<std::optional<PostBody>> {
    auto st = db.prepare("SELECT post_body, post_type FROM downloads WHERE id=?1 AND post_body IS NOT NULL");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_text(1, id); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<PostBody>{};
    auto body = st->column_blob(0);
    if (!body) return std::unexpected(body.error());
    auto type = st->column_text(1);
    if (!type) return std::unexpected(type.error());
    return std::optional<PostBody>(PostBody{std::move(*body), std::move(*type)});
  });
}

HeaderMap Manager::request_headers(const proto::Download& download) {
  HeaderMap headers;
  const auto stored = with_database(
      [&](Database& db) { return optional_text_column(db, "SELECT headers_json FROM downloads WHERE id=?1", download.id); });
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
  for (const auto& [name, value] : secrets_.get(download.id, has_secrets).headers) {
    if (is_valid_header_name(name) && is_valid_header_value(value)) headers.insert_or_assign(name, value);
  }
  const auto agent = setting("conn.user_agent");
  if (agent.is_string() && !agent.get<std::string>().empty() && is_valid_header_value(agent.get<std::string>()) &&
      !headers.contains("User-Agent")) {
    headers.insert_or_assign("User-Agent", agent.get<std::string>());
  }
  if (download.referer && is_valid_header_value(*download.referer)) headers.insert_or_assign("Referer", *download.referer);
  const auto cookies = book_.cookies(download.id);
  if (cookies && is_valid_header_value(*cookies)) headers.insert_or_assign("Cookie", *cookies);
  return headers;
}

std::optional<std::vector<std::uint64_t>> Manager::torrent_files(const std::string& id) {
  const auto text = with_database(
      [&](Database& db) { return optional_text_column(db, "SELECT torrent_files FROM downloads WHERE id=?1", id); });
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

std::shared_ptr<AsyncSemaphore> Manager::connection_semaphore() {
  std::uint64_t n = unsigned_integer(setting("conn.max_total")).value_or(kDefaultConnectionPermits);
  n = std::clamp<std::uint64_t>(n, 1, kMaxTotalConnections);
  return limiters_.connections(n);
}

std::uint64_t Manager::default_connections() const {
  return unsigned_integer(setting("conn.per_download")).value_or(8);
}

std::optional<std::uint64_t> Manager::host_connection_override(std::string_view host) const {
  const auto overrides = setting("conn.per_host_overrides");
  if (!overrides.is_object() || overrides.empty()) return std::nullopt;
  if (auto it = overrides.find(std::string(host)); it != overrides.end()) return unsigned_integer(*it);
  // Members in byte order; "*.b.c" covers b.c and every name that ends in ".b.c", not "xb.c".
  for (const auto& [name, value] : overrides.items()) {
    if (name.size() < 2 || !name.starts_with("*.")) continue;
    const std::string_view suffix = std::string_view(name).substr(2);
    const bool bare = host == suffix;
    const bool below = host.size() > suffix.size() && host.ends_with(suffix) &&
                       (suffix.empty() || host[host.size() - suffix.size() - 1] == '.');
    if (bare || below || suffix.empty()) return unsigned_integer(value);
  }
  return std::nullopt;
}

boost::asio::awaitable<void> run_download_task(std::shared_ptr<Manager> manager, std::string id, DownloadJob job,
                                               CancellationToken cancel, std::shared_ptr<TaskProgress> progress) {
  auto client = manager->client_for(job.proxy);
  auto outcome = co_await manager->runner().run(std::move(client), std::move(job), cancel, progress);
  manager->handle_result(id, outcome, *progress);
  // A transfer that finished after all has nothing left to start.
  const bool finished = outcome && std::holds_alternative<Completed>(*outcome);
  const bool again = manager->running().remove(id);
  if (again && !finished && !manager->shutting_down()) {
    if (auto restarted = manager->start(id); !restarted) {
      log::warn(log_target::kManager, "download could not be started again", {{"id", id}, {"error", restarted.error().display()}});
    }
  }
  manager->wake_dispatcher();
}

}  // namespace orvane::core
