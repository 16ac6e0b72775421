#pragma once
// The engine's real transfers behind the manager's seam: each job runs the transfer of its kind.

#include "core/transfer/job.hpp"
#include "core/transfer/run.hpp"

namespace orvane::core::transfer {

class KindTransferRunner final : public TransferRunner {
 public:
  // `kinds` holds a transfer for each kind this engine runs; a job of another kind fails.
  explicit KindTransferRunner(TransferKinds kinds);

  boost::asio::awaitable<proto::Result<RunOutcome>> run(net::SharedHttpClient client, DownloadJob job,
                                                        CancellationToken cancel,
                                                        std::shared_ptr<TaskProgress> progress) override;
  boost::asio::awaitable<proto::Result<MirrorProbe>> probe(net::SharedHttpClient client,
                                                           std::vector<std::string> candidates, HeaderMap headers,
                                                           std::optional<SiteLogin> login) override;

 private:
  TransferKinds kinds_;
};

}  // namespace orvane::core::transfer
