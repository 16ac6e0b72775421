#pragma once
// The run of a started download: the step that picks the transfer by kind, and the HTTP run
// (probe with retries over the mirrors, naming, opener choice, the form path) that hands the
// segmented engine its opener.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "core/transfer/job.hpp"
#include "core/net/http_client.hpp"
#include "core/transfer/auth.hpp"
#include "core/transfer/opener.hpp"
#include "core/transfer/segmented.hpp"

namespace orvane::core::transfer {

// The segmented engine as the run calls it: `run_segmented_transfer`, or a stand-in in tests.
using SegmentedEngine = std::function<boost::asio::awaitable<proto::Result<RunOutcome>>(
    std::string filename, ProbeResult probe, std::shared_ptr<RangeOpener> opener, const DownloadJob& job,
    CancellationToken cancel, std::shared_ptr<TaskProgress> progress, TransferServices services)>;

// The transfer of one kind, as the run step calls it.
using KindTransfer = std::function<boost::asio::awaitable<proto::Result<RunOutcome>>(
    net::SharedHttpClient client, DownloadJob job, CancellationToken cancel, std::shared_ptr<TaskProgress> progress)>;

// The transfer of each kind this engine has; the rows of `core/kinds` build it.
using TransferKinds = std::map<proto::DownloadKind, KindTransfer>;

// What the HTTP transfer runs on.
struct RunServices {
  std::shared_ptr<Timers> timers;
  BlockingPool* pool = nullptr;
  SegmentedEngine engine;
};

// Probes the candidates in order; the first that answers wins, with the candidates after it. When
// more than one candidate is given, each failure is logged as "mirror did not answer". All failed:
// the last error. `headers` are the first candidate's: its credentials go to no other origin.
boost::asio::awaitable<proto::Result<MirrorProbe>> probe_with_mirrors(std::vector<std::string> candidates,
                                                                       const net::HttpClient& client,
                                                                       HeaderMap headers, HttpAuth& auth);

// A download of kind "http" from its probe to its final file.
boost::asio::awaitable<proto::Result<RunOutcome>> run_http_download(net::SharedHttpClient client, DownloadJob job,
                                                                     CancellationToken cancel,
                                                                     std::shared_ptr<TaskProgress> progress,
                                                                     RunServices services);

// The transfer of kind "http".
KindTransfer http_transfer(RunServices services);

// The single entry of a started download: the transfer its kind selects, its result unchanged.
boost::asio::awaitable<proto::Result<RunOutcome>> run_download(net::SharedHttpClient client, DownloadJob job,
                                                                CancellationToken cancel,
                                                                std::shared_ptr<TaskProgress> progress,
                                                                const TransferKinds& kinds);

// The name of a download made from a form: its own, else the last segment of its address, else
// "download"; always one safe component.
std::string form_filename(const DownloadJob& job);

}  // namespace orvane::core::transfer
