#pragma once
// The engine's real transfers behind the manager's seam.

#include <memory>

#include "async/blocking.hpp"
#include "async/timers.hpp"
#include "core/transfer/job.hpp"
#include "core/transfer/run.hpp"

namespace orvane::core::transfer {

class HttpTransferRunner final : public TransferRunner {
 public:
  // `pool` outlives the runner (the manager's or the daemon's). `engine` is the segmented engine.
  HttpTransferRunner(std::shared_ptr<Timers> timers, BlockingPool& pool, SegmentedEngine engine,
                     KindTransfer torrent = {}, KindTransfer ftp = {}, KindTransfer stream = {},
                     KindTransfer media = {});

  boost::asio::awaitable<proto::Result<RunOutcome>> run(net::SharedHttpClient client, DownloadJob job,
                                                        CancellationToken cancel,
                                                        std::shared_ptr<TaskProgress> progress) override;
  boost::asio::awaitable<proto::Result<MirrorProbe>> probe(net::SharedHttpClient client,
                                                           std::vector<std::string> candidates, HeaderMap headers,
                                                           std::optional<SiteLogin> login) override;

 private:
  std::shared_ptr<Timers> timers_;
  BlockingPool& pool_;
  SegmentedEngine engine_;
  KindTransfer torrent_;
  KindTransfer ftp_;
  KindTransfer stream_;
  KindTransfer media_;
};

}  // namespace orvane::core::transfer
