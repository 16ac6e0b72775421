/*
 * Binds the manager's seam to the transfers: a run goes through the table of kinds, while a probe
 * goes straight to the HTTP mirror probe.
 */
#include "core/transfer/runner.hpp"

namespace orvane::core::transfer {

KindTransferRunner::KindTransferRunner(TransferKinds kinds) : kinds_(std::move(kinds)) {}

boost::asio::awaitable<proto::Result<RunOutcome>> KindTransferRunner::run(net::SharedHttpClient client,
                                                                          DownloadJob job, CancellationToken cancel,
                                                                          std::shared_ptr<TaskProgress> progress) {
  // `kinds_` is passed by reference, so this runner must stay alive until the run has ended.
  co_return co_await run_download(std::move(client), std::move(job), std::move(cancel), std::move(progress), kinds_);
}

boost::asio::awaitable<proto::Result<MirrorProbe>> KindTransferRunner::probe(net::SharedHttpClient client,
                                                                             std::vector<std::string> candidates,
                                                                             HeaderMap headers,
                                                                             std::optional<SiteLogin> login) {
  // Copied before `candidates` is moved on; the login is tied to this first address. An empty list
  // gives an empty address here, and the probe then returns its 404 error.
  const std::string first = candidates.empty() ? std::string() : candidates.front();
  HttpAuth auth(std::move(login), first);
  co_return co_await probe_with_mirrors(std::move(candidates), *client, std::move(headers), auth);
}

}  // namespace orvane::core::transfer
