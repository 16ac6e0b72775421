#pragma once
// One connection of a segmented transfer: it takes work from the shared segment list, fetches the
// missing bytes through the opener and writes them at their offsets in the part file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "core/limiter/limiter.hpp"
#include "core/transfer/job.hpp"
#include "core/transfer/opener.hpp"
#include "core/transfer/segmenter.hpp"
#include "platform/storage.hpp"
#include "proto/error.hpp"

namespace orvane::core::transfer {

// Bytes before a resumed segment's next byte that are fetched again and must match the file.
inline constexpr std::uint64_t kResumeOverlap = 1024;

// What the engine shares with its workers for one call; read-only while they run.
struct TransferContext {
  RangeOpener& opener;
  const DownloadJob& job;
  const ProbeResult& probe;
  std::filesystem::path part_path;
  std::filesystem::path state_path;
  CancellationToken cancel;
  TaskProgress& progress;
  Timers& timers;
};

// A limited transfer takes at most one grain (an eighth of a second) of its lowest limit through the limiters
// at a time and writes it before taking the next: its bytes reach the file, and the progress
// counter, as the limit lets them through, instead of a whole receive buffer after a wait of many
// seconds; any one second then holds its limit within an eighth.
inline constexpr std::uint64_t kMinLimitGrain = 512;

// The most bytes of a `chunk`-byte read that pass the limiters at once: the whole chunk when none
// is set.
std::uint64_t limit_grain(const std::vector<std::shared_ptr<Limiter>>& limiters, std::uint64_t chunk);

// Passes `bytes` through each limiter in turn; false when `token` was cancelled first.
boost::asio::awaitable<bool> throttle(const std::vector<std::shared_ptr<Limiter>>& limiters, std::uint64_t bytes,
                                      const CancellationToken& token);

// A failed file call as the engine reports it: a full disk (or quota) is `DiskFull`, anything else
// `Io`.
proto::EngineError file_error(const std::error_code& ec);

// Runs cycles until no work is left, the transfer is cancelled or an error ends it. Cancellation is
// success: the segment keeps what was written.
boost::asio::awaitable<proto::Result<void>> segment_worker(const TransferContext& ctx,
                                                           const platform::FileHandle& part,
                                                           SegmentList& segments);

}  // namespace orvane::core::transfer
