#pragma once
// One file over many connections: the part file beside its resume state, the segments, the
// workers, the single-connection fallback and the final rename.

#include <filesystem>
#include <memory>
#include <string>

#include "async/asio.hpp"
#include "async/blocking.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "core/transfer/job.hpp"
#include "core/transfer/opener.hpp"
#include "platform/storage.hpp"
#include "proto/error.hpp"

namespace orvane::core::transfer {

// What the engine needs besides the download: the clock and timers (virtual in tests) and the pool
// for blocking file work (fdatasync, copies across file systems, free-space checks), which every
// run must have: nothing of that work runs on an io thread.
struct TransferServices {
  std::shared_ptr<Timers> timers;
  BlockingPool* pool = nullptr;
};

boost::asio::awaitable<proto::Result<RunOutcome>> run_segmented_transfer(std::string filename, ProbeResult probe,
                                                                         std::shared_ptr<RangeOpener> opener,
                                                                         const DownloadJob& job,
                                                                         CancellationToken cancel,
                                                                         std::shared_ptr<TaskProgress> progress,
                                                                         TransferServices services);

}  // namespace orvane::core::transfer
