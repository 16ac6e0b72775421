/*
 * Takes an HTTP download up to the point where the segmented engine takes over, and picks the
 * transfer for a job's kind. `run_download` finds the entry of the kind; for HTTP that leads to
 * `run_http_download`, which hands a form straight to the engine, or else gathers facts by a probe
 * and builds an opener from them. One `HttpAuth` is shared by the probe and the sources of a run.
 * The job is passed down by reference in places, which holds because the caller awaits the callee
 * and keeps the job in its own frame.
 */
#include "core/transfer/run.hpp"

#include <filesystem>
#include <system_error>

#include "base/json/read.hpp"
#include "core/names/filename.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/transfer/form.hpp"
#include "core/transfer/headers.hpp"
#include "core/transfer/http_source.hpp"
#include "core/transfer/probe.hpp"
#include "core/transfer/retry.hpp"
#include "proto/records.hpp"

namespace orvane::core::transfer {
namespace {

TransferServices engine_services(const RunServices& services) { return {services.timers, services.pool}; }

// A form is not probed: the facts hold just the address and a name, so the size is unknown and
// `resumable` is false when the engine starts.
boost::asio::awaitable<proto::Result<RunOutcome>> run_form_download(net::SharedHttpClient client, const DownloadJob& job,
                                                                     CancellationToken cancel,
                                                                     std::shared_ptr<TaskProgress> progress,
                                                                     const RunServices& services,
                                                                     std::shared_ptr<HttpAuth> auth) {
  ProbeResult facts;
  facts.final_url = job.url;
  facts.filename = form_filename(job);
  auto opener = std::make_shared<FormOpener>(std::move(client), job.url, job.headers, *job.post, std::move(auth));
  // Copied out first, because `facts` is moved in the same call and the order of evaluating
  // arguments is not fixed.
  std::string name = facts.filename;
  co_return co_await services.engine(std::move(name), std::move(facts), std::move(opener), job, std::move(cancel),
                                     std::move(progress), engine_services(services));
}

// The opener over the source that answered the probe, and the mirrors after it.
std::shared_ptr<RangeOpener> make_opener(const net::SharedHttpClient& client, const DownloadJob& job,
                                         const MirrorProbe& found, const std::shared_ptr<HttpAuth>& auth,
                                         const std::shared_ptr<Timers>& timers) {
  // The ranges go to the probe's final address, which a redirect may have put on another site.
  const auto source = [&](ProbeResult facts) {
    // Needs `facts.final_url`, so it has to come before `facts` is moved into the source.
    auto headers = headers_for(job.headers, job.url, facts.final_url);
    return std::make_shared<HttpSource>(client, std::move(facts), std::move(headers), auth, timers);
  };
  auto first = source(found.result);
  // Without fallbacks the plain source is enough, and no mirror bookkeeping is put around it.
  if (found.rest.empty()) return first;
  std::vector<std::shared_ptr<HttpSource>> sources{std::move(first)};
  for (const auto& mirror : found.rest) {
    // A mirror is never probed: its answers are judged against the probed file.
    ProbeResult facts = found.result;
    // Only the address differs; size, ETag and media type stay those of the probed file, so a
    // mirror with another file can be told apart.
    facts.final_url = mirror;
    sources.push_back(source(std::move(facts)));
  }
  return std::make_shared<MirrorOpener>(std::move(sources));
}

}  // namespace

std::string form_filename(const DownloadJob& job) {
  if (!job.filename.empty()) return sanitize_filename(job.filename);
  if (auto name = filename_from_url(job.url)) return sanitize_filename(*name);
  return sanitize_filename("download");
}

boost::asio::awaitable<proto::Result<MirrorProbe>> probe_with_mirrors(std::vector<std::string> candidates,
                                                                       const net::HttpClient& client,
                                                                       HeaderMap headers, HttpAuth& auth) {
  std::optional<proto::EngineError> last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // The headers belong to the first candidate, so they are fitted to each address anew before
    // they are sent there.
    auto probed = co_await probe_url(client, candidates[i], headers_for(headers, candidates.front(), candidates[i]), auth);
    if (probed) {
      // Keeps only what follows the winner: of A, B, C with B answering, `rest` is C. A has just
      // failed and is not kept as a fallback. If the last one answers, `rest` is empty.
      std::vector<std::string> rest(candidates.begin() + static_cast<std::ptrdiff_t>(i) + 1, candidates.end());
      co_return MirrorProbe{std::move(*probed), std::move(rest)};
    }
    if (candidates.size() > 1) {
      log::warn(log_target::kProbe, "mirror did not answer", {{"url", candidates[i]}, {"error", probed.error().display()}});
    }
    // Moved only after the log line above has read it; a later failure replaces an earlier one.
    last = std::move(probed.error());
  }
  if (last) co_return std::unexpected(std::move(*last));
  // Reached only with an empty list, where no candidate left an error to return.
  co_return std::unexpected(proto::EngineError::status(404));
}

boost::asio::awaitable<proto::Result<RunOutcome>> run_http_download(net::SharedHttpClient client, DownloadJob job,
                                                                     CancellationToken cancel,
                                                                     std::shared_ptr<TaskProgress> progress,
                                                                     RunServices services) {
  auto auth = std::make_shared<HttpAuth>(job.login, job.url);
  // Branches off before the folder is created and before any probe, so neither happens here for a
  // form.
  if (job.post) {
    co_return co_await run_form_download(std::move(client), job, std::move(cancel), std::move(progress), services,
                                         std::move(auth));
  }

  std::error_code ec;
  // An existing folder is no error; `ec` is set only when the folder cannot be made.
  std::filesystem::create_directories(job.dir, ec);
  if (ec) co_return std::unexpected(proto::EngineError::io(ec));

  // The job's own address must stay first: `probe_with_mirrors` treats the headers as belonging to
  // the front candidate.
  std::vector<std::string> candidates{job.url};
  candidates.insert(candidates.end(), job.mirrors.begin(), job.mirrors.end());
  std::uint32_t attempt = 0;
  std::optional<MirrorProbe> found = std::move(job.probed);
  // Facts handed over from the add's probe are in the row already; only a probe of this run's own
  // has news for it.
  const bool probed_here = !found;
  // Skipped when facts came with the job. Each round asks all candidates in order until one
  // answers, and the round's last error decides whether another follows. `cancel` is looked at
  // only during the wait between rounds, not while a probe is under way.
  while (!found) {
    auto probed = co_await probe_with_mirrors(candidates, *client, job.headers, *auth);
    if (probed) {
      found = std::move(*probed);
      break;
    }
    // With `max_retries` 2 there are at most three rounds: the failures at attempt 0 and 1 are
    // retried, the one at attempt 2 is returned.
    if (!probed.error().is_transient() || attempt >= job.max_retries) co_return std::unexpected(std::move(probed.error()));
    // Counted up before the wait, so the first pause is 2 s and not 1 s.
    ++attempt;
    log::warn(log_target::kDownload, "probe failed, retrying", {log::num("attempt", attempt), {"error", probed.error().display()}});
    if (!co_await backoff_sleep(*services.timers, cancel, attempt)) co_return Stopped{};
  }

  if (probed_here) progress->set_probe(found->result);
  // A name set on the job wins over the probed one. This and the opener both read `found->result`,
  // so they must come before the call below moves it away.
  std::string name = job.filename.empty() ? found->result.filename : sanitize_filename(job.filename);
  auto opener = make_opener(client, job, *found, auth, services.timers);
  co_return co_await services.engine(std::move(name), std::move(found->result), std::move(opener), job,
                                     std::move(cancel), std::move(progress), engine_services(services));
}

KindTransfer http_transfer(RunServices services) {
  // Not a coroutine itself: the coroutine owns copies and never refers back to this closure.
  return [services](net::SharedHttpClient client, DownloadJob job, CancellationToken cancel,
                    std::shared_ptr<TaskProgress> progress) {
    return run_http_download(std::move(client), std::move(job), std::move(cancel), std::move(progress), services);
  };
}

boost::asio::awaitable<proto::Result<RunOutcome>> run_download(net::SharedHttpClient client, DownloadJob job,
                                                                CancellationToken cancel,
                                                                std::shared_ptr<TaskProgress> progress,
                                                                const TransferKinds& kinds) {
  const auto found = kinds.find(job.kind);
  // A kind without an entry ends in an error value, not an exception.
  if (found == kinds.end()) {
    co_return std::unexpected(
        proto::EngineError::invalid(std::string(json::enum_text(job.kind)) + " transfers are not available yet"));
  }
  // The entry is called in place, so `kinds` must outlive the whole transfer.
  co_return co_await found->second(std::move(client), std::move(job), std::move(cancel), std::move(progress));
}

}  // namespace orvane::core::transfer
