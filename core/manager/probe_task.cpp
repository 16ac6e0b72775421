// The task after an add: probe the server (with retries), store the facts with a free name, the
// category and the folder, then start, queue or pause the download as the caller asked.

#include <chrono>

#include "async/spawn.hpp"
#include "core/categories/categories.hpp"
#include "core/names/filename.hpp"
#include "log/log.hpp"
#include "core/manager/login_host.hpp"
#include "core/manager/parts.hpp"
#include "core/manager/tasks.hpp"
#include "core/settings/keys.hpp"
#include "core/secrets/url_secrets.hpp"
#include "platform/allocator.hpp"

namespace orvane::core {
namespace {

constexpr std::uint32_t kMaxProbeRetries = 5;

bool still_placeable(proto::DownloadState state) {
  return state == proto::DownloadState::Pending || state == proto::DownloadState::Probing;
}

std::uint32_t probe_retry_limit(std::optional<std::uint64_t> n) {
  if (n && *n >= 1 && *n < kMaxProbeRetries) return static_cast<std::uint32_t>(*n);
  return kMaxProbeRetries;
}

std::vector<std::string> candidates_of(TransferAddresses addresses) {
  std::vector<std::string> list{std::move(addresses.url)};
  list.insert(list.end(), addresses.mirrors.begin(), addresses.mirrors.end());
  return list;
}

}  // namespace

void ManagerCore::place_after_probe(const std::string& id, AddPlacement placement, WrittenRow written) {
  // A pause, removal or start by someone else while the probe ran wins over the caller's wish.
  auto current = written ? proto::Result<proto::Download>(std::move(*written)) : get_download(id);
  if (current && still_placeable(current->state)) {
    switch (placement) {
      case AddPlacement::StartNow:
        (void)start(std::move(*current));
        break;
      case AddPlacement::Enqueue:
        (void)set_state_if(id, current->state, proto::DownloadState::Queued);
        break;
      case AddPlacement::Confirm:
        if (auto set = set_state_if(id, current->state, proto::DownloadState::Paused); set && *set) {
          if (auto d = get_download(id)) emit(proto::event::DownloadConfirm{std::move(*d)});
        }
        break;
    }
  }
  wake_dispatcher();
}

namespace {

boost::asio::awaitable<void> probe_and_place(std::shared_ptr<ManagerCore> manager, WaitingProbe probe) {
  auto& m = *manager;
  const std::string& id = probe.id;
  const AddPlacement placement = probe.placement;
  const bool filename_given = probe.filename_given;
  const bool category_given = probe.category_given;
  bool dir_given = probe.dir_given;
  auto first = m.get_download(id);
  if (!first) co_return;
  if (first->kind != proto::DownloadKind::Http || first->post) {
    m.place_after_probe(id, placement);
    co_return;
  }
  (void)m.set_state_if(id, proto::DownloadState::Pending, proto::DownloadState::Probing);

  // One read for the proxy, the addresses and the headers; a row that can't be read gives none.
  auto columns = m.with_database([&](Database& db) { return stored_job_columns(db, id); }).value_or(JobColumns{});
  auto client = m.client_for(m.download_proxy(id, std::move(columns.proxy)));
  const std::uint32_t limit = probe_retry_limit(m.setting(keys::kConnMaxRetries));
  std::optional<MirrorProbe> found;
  {
    auto candidates = candidates_of(m.transfer_addresses(id, std::move(columns.addresses)));
    auto headers = m.request_headers(*first, columns.headers_json, m.settings());
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    auto login = site_login_for_url(m, first->url);
    auto slot = co_await m.fresh_probes().slots().acquire(m.shutdown_token());
    if (!slot) co_return;
    auto probed = co_await m.runner().probe(client, std::move(candidates), std::move(headers), std::move(login));
    slot.release();
    if (!probed) {
      if (!probed.error().is_transient() || probe.attempt >= limit) {
        // A download paused while it was probed keeps its pause.
        if (auto now = m.get_download(id); now && still_placeable(now->state)) (void)m.fail_download(id, probed.error());
        co_return;
      }
      // The wait before the next try holds no worker: the probe goes back to the queue after it.
      WaitingProbe again = probe;
      ++again.attempt;
      m.retry_probe_after(std::move(again), std::chrono::seconds(1u << (probe.attempt + 1)));
      co_return;
    }
    found = std::move(*probed);
  }

  const ProbeResult* facts = &found->result;
  const std::string wanted = filename_given ? first->filename : sanitize_filename(facts->filename);
  std::optional<std::int64_t> category = first->category_id;
  std::string dir = first->dir;
  if (!category_given || !dir_given) {
    // One read of the categories serves the match and the folder.
    auto categories = m.with_database([](Database& db) { return list_categories(db); });
    if (!category_given) {
      category = categories ? std::optional<std::int64_t>(match_category(
                                  *categories, first->url, wanted, facts->size,
                                  facts->mime ? std::optional<std::string_view>(*facts->mime) : std::nullopt))
                            : std::nullopt;
      if (!categories) dir_given = true;  // the stored folder stays
    }
    if (!dir_given && category && categories) dir = m.target_dir_among(*categories, *category);
  }

  // A download paused or started meanwhile keeps the name it has.
  auto now = m.get_download(id);
  if (!now || !still_placeable(now->state)) co_return;
  auto name = m.claim_name(id, dir, wanted, false);
  if (!name) {
    (void)m.fail_download(id, name.error());
    co_return;
  }
  const ProbeFacts stored_facts{without_userinfo(facts->final_url),
                                facts->size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*facts->size))
                                            : std::nullopt,
                                facts->resumable,
                                facts->mime,
                                facts->etag,
                                facts->last_modified,
                                *name,
                                category,
                                dir,
                                // Queued along with the facts: one write, one event.
                                placement == AddPlacement::Enqueue
                                    ? std::optional<proto::DownloadState>(proto::DownloadState::Queued)
                                    : std::nullopt};
  if (placement == AddPlacement::StartNow) {
    // A start right now needs no probe of its own.
    m.fresh_probes().put(id, std::move(*found));
    auto started = m.start_probed(*now, stored_facts);
    if (!started || *started != ManagerCore::ProbedStart::Busy) {
      (void)m.fresh_probes().take(id);
      if (!started || *started == ManagerCore::ProbedStart::Gone) m.release_names(id);
      // Left "probing" it would hold its queue for good.
      if (!started) (void)m.fail_download(id, started.error());
      m.wake_dispatcher();
      co_return;
    }
  }
  auto stored = m.with_database([&](Database& db) { return store_probe_facts(db, id, stored_facts); });
  if (!stored || !*stored) m.release_names(id);  // the row keeps the name it had; a start claims it
  if (!stored) {
    // Left "probing" it would hold its queue for good.
    (void)m.fail_download(id, stored.error());
    co_return;
  }
  if (!*stored) co_return;  // paused or removed while it was probed
  if (placement == AddPlacement::Enqueue) {
    m.emit_written(std::move(**stored));
    m.wake_dispatcher();
    co_return;
  }
  // Only a start that found an earlier transfer still winding down comes here with its probe kept.
  m.place_after_probe(id, placement, std::move(*stored));
  (void)m.fresh_probes().take(id);
}

}  // namespace

boost::asio::awaitable<void> run_probe_worker(std::shared_ptr<ManagerCore> manager) {
  while (auto probe = manager->fresh_probes().next()) {
    // A stopping engine lets the rest of the queue go untouched: their rows stay "pending".
    if (manager->shutdown_token().is_cancelled()) continue;
    const std::string id = probe->id;
    std::optional<std::string> failure;
    try {
      co_await probe_and_place(manager, std::move(*probe));
    } catch (...) {
      failure = exception_text(std::current_exception());
    }
    if (failure) {
      log_task_failure("probe", *failure);
      manager->probe_task_failed(id, *failure);
    }
  }
  // The last worker of a burst hands back what its probes left free in the heap. Nothing waits for
  // it, so nothing comes back to a loop that may be gone by then.
  if (manager->fresh_probes().drained() && !manager->shutdown_token().is_cancelled()) {
    boost::asio::post(manager->blocking().get_executor(), [] { platform::release_free_memory(); });
  }
}

void ManagerCore::queue_probe(WaitingProbe probe) {
  if (fresh_probes_.push(std::move(probe))) spawn_task(run_probe_worker(shared_from_this()), "probe queue");
}

namespace {

boost::asio::awaitable<void> queue_probe_after(std::shared_ptr<ManagerCore> manager, WaitingProbe probe,
                                               std::chrono::seconds wait) {
  auto& timers = manager->timers();
  if (!co_await timers.sleep_until(timers.now() + wait, manager->shutdown_token())) co_return;
  if (!manager->get_download(probe.id)) co_return;  // removed meanwhile
  manager->queue_probe(std::move(probe));
}

}  // namespace

void ManagerCore::retry_probe_after(WaitingProbe probe, std::chrono::seconds wait) {
  const auto id = probe.id;
  spawn_download_task(id, queue_probe_after(shared_from_this(), std::move(probe), wait), DownloadTask::Probe);
}

}  // namespace orvane::core
