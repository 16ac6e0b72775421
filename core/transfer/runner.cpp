#include "core/transfer/runner.hpp"

namespace orvane::core::transfer {

HttpTransferRunner::HttpTransferRunner(std::shared_ptr<Timers> timers, BlockingPool& pool, SegmentedEngine engine,
                                       KindTransfer torrent, KindTransfer ftp, KindTransfer stream,
                                       KindTransfer media)
    : timers_(std::move(timers)),
      pool_(pool),
      engine_(std::move(engine)),
      torrent_(std::move(torrent)),
      ftp_(std::move(ftp)),
      stream_(std::move(stream)),
      media_(std::move(media)) {}

boost::asio::awaitable<proto::Result<RunOutcome>> HttpTransferRunner::run(net::SharedHttpClient client,
                                                                          DownloadJob job, CancellationToken cancel,
                                                                          std::shared_ptr<TaskProgress> progress) {
  RunServices services{timers_, &pool_, engine_, torrent_, ftp_, stream_, media_};
  co_return co_await run_download(std::move(client), std::move(job), std::move(cancel), std::move(progress),
                                  std::move(services));
}

boost::asio::awaitable<proto::Result<MirrorProbe>> HttpTransferRunner::probe(net::SharedHttpClient client,
                                                                             std::vector<std::string> candidates,
                                                                             HeaderMap headers,
                                                                             std::optional<SiteLogin> login) {
  const std::string first = candidates.empty() ? std::string() : candidates.front();
  HttpAuth auth(std::move(login), first);
  co_return co_await probe_with_mirrors(std::move(candidates), *client, std::move(headers), auth);
}

}  // namespace orvane::core::transfer
