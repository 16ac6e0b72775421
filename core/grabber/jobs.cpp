/*
 * Starts crawl runs and keeps their jobs in one process-wide map, where they are later found by
 * id. start_grab checks the whole configuration first, then stamps the named project, registers a
 * job and hands the crawl its inputs as a separate task, so a refused configuration leaves no
 * stamp and no job. Progress goes back through the job's callback to the host, if the host still
 * exists. The map and each job have their own lock, and pruning takes the map's first.
 */
#include "core/grabber/jobs.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "core/categories/categories.hpp"
#include "core/grabber/crawl.hpp"
#include "core/grabber/projects.hpp"
#include "core/net/private_address.hpp"

namespace orvane::core::grabber {
namespace {

using proto::EngineError;
using proto::Result;

std::atomic<bool> loopback_seed_allowed{false};

// The engine's job map: one lock, taken before any job's own lock, never after it.
struct JobMap {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<GrabJob>> jobs;
};

JobMap& grab_jobs() {
  static JobMap map;
  return map;
}

// Drops finished jobs, oldest id first, while 20 or more are kept; running ones always stay.
void prune(std::map<std::string, std::shared_ptr<GrabJob>>& jobs) {
  // Ids are version 7 UUID texts, which sort by creation time, so the first finished entry is the
  // oldest. With 20 kept, one goes and the new job makes 20 again; if all 20 are still running,
  // the map grows past the limit.
  while (jobs.size() >= kKeptJobs) {
    auto finished = std::find_if(jobs.begin(), jobs.end(), [](auto& entry) {
      return entry.second->with_state([](const proto::GrabResults& s) { return s.done; });
    });
    if (finished == jobs.end()) return;
    jobs.erase(finished);
  }
}

// The words of a category's extension list, split at runs of white space.
void add_words(std::set<std::string>& wanted, std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::size_t at = text.find_first_not_of(kSpace);
  while (at != std::string_view::npos) {
    // The last word may have no space after it; find_first_of then gives npos, which the min turns
    // into the end of the text. " ZIP rar" gives "zip" and "rar".
    const std::size_t end = std::min(text.find_first_of(kSpace, at), text.size());
    wanted.insert(base::ascii_lower(text.substr(at, end - at)));
    at = text.find_first_not_of(kSpace, end);
  }
}

Result<std::set<std::string>> wanted_extensions(GrabberHost& host, const proto::GrabberConfig& config) {
  std::set<std::string> wanted;
  for (const auto& entry : config.extensions) {
    // " ..ZIP" becomes "zip", the dotless lower-case form that link_extension gives, so the two
    // compare equal.
    std::string_view ext = base::trim(entry);
    while (ext.starts_with('.')) ext.remove_prefix(1);
    if (!ext.empty()) wanted.insert(base::ascii_lower(ext));
  }
  // Starts as an error, so a list that was never read cannot pass for an empty one.
  Result<std::vector<proto::Category>> categories = std::unexpected(EngineError::db("not read"));
  host.with_database([&](Database& db) { categories = list_categories(db); });
  if (!categories) return std::unexpected(categories.error());
  for (const auto& category : *categories) {
    if (std::find(config.types.begin(), config.types.end(), category.name) != config.types.end()) {
      add_words(wanted, category.extensions);
    }
  }
  if (wanted.empty()) return std::unexpected(EngineError::invalid("choose at least one file type"));
  return wanted;
}

bool is_loopback_literal(const base::Url& url) {
  auto ip = net::host_ip(url.hostname());
  return ip && ip->is_loopback();
}

}  // namespace

void GrabJob::emit_progress(bool done) {
  // The callback runs with this lock held and the mutex is not recursive, so a receiver must not
  // call with_state or emit_progress on the same job.
  std::lock_guard lock(mu_);
  emit_(proto::event::GrabberProgress{id_, state_.pages, static_cast<std::uint32_t>(state_.files.size()), done});
}

void allow_loopback_seed_for_tests() { loopback_seed_allowed = true; }

Result<std::string> start_grab(const std::shared_ptr<GrabberHost>& host, proto::GrabberConfig config) {
  auto start = base::Url::parse(base::trim(config.start_url));
  if (!start) return std::unexpected(EngineError::invalid("invalid URL"));
  if (start->scheme() != "http" && start->scheme() != "https") {
    return std::unexpected(EngineError::invalid("the grabber starts from an http(s) page"));
  }
  auto wanted = wanted_extensions(*host, config);
  if (!wanted) return std::unexpected(wanted.error());
  auto include = compile_filter_regex(config.include_regex);
  if (!include) return std::unexpected(include.error());
  auto exclude = compile_filter_regex(config.exclude_regex);
  if (!exclude) return std::unexpected(exclude.error());

  if (config.name) {
    const auto now = host->timers().unix_millis();
    // A failed stamp does not stop the run.
    host->with_database([&](Database& db) { static_cast<void>(stamp_grabber_project(db, *config.name, now)); });
  }

  // The job sits in a static map and can outlive the engine, so its callback holds the host
  // weakly; events sent after the host is gone are dropped.
  std::weak_ptr<GrabberHost> weak = host;
  auto job = std::make_shared<GrabJob>(base::Uuid::v7().to_string(), [weak](proto::Event event) {
    if (auto h = weak.lock()) h->emit(std::move(event));
  });
  {
    auto& map = grab_jobs();
    std::lock_guard lock(map.mu);
    prune(map.jobs);
    map.jobs.emplace(job->id(), job);
  }

  CrawlInputs in{host, job, std::move(config), *start, std::move(*wanted), std::move(*include),
                 std::move(*exclude), is_local_host(*start), std::nullopt};
  // With start_is_local off, classify_link refuses local links except those of the start's own
  // origin, so another port on the same loopback address stays refused.
  if (loopback_seed_allowed && is_loopback_literal(*start)) {
    in.start_is_local = false;
    in.exempt_origin = start->origin();
  }
  // The job is in the map before its task starts, so the returned id can be looked up at once.
  host->spawn_task(crawl_site(std::move(in)), "grabber crawl");
  return job->id();
}

Result<std::shared_ptr<GrabJob>> find_grab_job(const std::string& id) {
  auto& map = grab_jobs();
  std::lock_guard lock(map.mu);
  auto it = map.jobs.find(id);
  if (it == map.jobs.end()) return std::unexpected(EngineError::not_found(id));
  // The caller shares ownership, so a job pruned later stays valid for whoever holds it.
  return it->second;
}

}  // namespace orvane::core::grabber
