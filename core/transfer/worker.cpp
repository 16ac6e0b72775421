/*
 * Downloads segments over one connection per worker until none is left to take. segment_worker
 * takes a segment, lets run_attempt make one request for its missing bytes, releases it and then
 * decides whether to go on, retry or leave. Workers run at the same time and share the
 * SegmentList, the part file and the atomic counters in the progress. Cancellation ends a worker
 * as a success, so an error result stands for a real failure.
 */
#include "core/transfer/worker.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "async/semaphore.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/transfer/retry.hpp"

namespace orvane::core::transfer {
namespace {

using proto::EngineError;
using proto::ErrorKind;
using proto::Result;

// These two statuses are taken as one connection too many, but only while other requests are still
// running.
bool limits_connections(const EngineError& e) {
  return e.kind() == ErrorKind::Status && (e.status_code() == 429 || e.status_code() == 503);
}

// Keeps the smallest limit any worker saw; 0 stands for none yet.
void lower_learned_limit(std::atomic<std::uint64_t>& learned, std::uint64_t still_active) {
  // A failed exchange reloads `current`, so the loop compares again with what another worker
  // stored. With 4 learned, a 2 replaces it and a later 3 changes nothing.
  std::uint64_t current = learned.load();
  while ((current == 0 || current > still_active) && !learned.compare_exchange_weak(current, still_active)) {
  }
}

// One request for the missing bytes of segment `index`.
boost::asio::awaitable<Result<void>> run_attempt(const TransferContext& ctx, const platform::FileHandle& part,
                                                 SegmentList& segments, std::size_t index) {
  const Segment at_start = segments.get(index);
  const std::uint64_t pos = at_start.next();
  const std::uint64_t end = at_start.end;
  if (pos > end) co_return Result<void>{};
  // Requiring that many done bytes keeps the repeated range inside this segment and on bytes
  // already counted as written.
  const std::uint64_t overlap = at_start.done >= kResumeOverlap ? kResumeOverlap : 0;
  log::debug(log_target::kDownload, "range request",
             {log::num("segment", index), log::num("pos", pos), log::num("end", end), log::num("overlap", overlap)});

  // The request keeps this `end` even if a split lowers the segment's end while the answer is
  // still arriving.
  auto opened = co_await ctx.opener.open_range(pos - overlap, end, ctx.cancel);
  if (ctx.cancel.is_cancelled()) co_return Result<void>{};
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ByteStreamPtr stream = std::move(*opened);

  // Only a resumed attempt holds bytes of its own, for the comparison.
  std::string seen;
  seen.reserve(overlap);
  std::uint64_t offset = pos;
  for (;;) {
    auto item = co_await stream->next(ctx.cancel);
    if (ctx.cancel.is_cancelled()) co_return Result<void>{};
    if (!item) co_return std::unexpected(std::move(item.error()));
    std::string_view chunk = *item;
    // An empty chunk is the end of the stream. A finished segment returns further down, so getting
    // here means bytes are still missing.
    if (chunk.empty()) co_return std::unexpected(EngineError::truncated());
    const std::uint64_t grain = limit_grain(ctx.job.limiters, chunk.size());
    while (!chunk.empty()) {
      std::string_view piece = chunk.substr(0, grain);
      chunk.remove_prefix(piece.size());
      const bool passed = co_await throttle(ctx.job.limiters, piece.size(), ctx.cancel);
      if (!passed) co_return Result<void>{};

      if (seen.size() < overlap) {
        // The overlap can arrive in several pieces, and one piece can straddle its end: with 10
        // overlap bytes still due, a piece of 30 gives 10 to `seen` and leaves 20 for the file.
        const std::size_t take = std::min<std::size_t>(piece.size(), overlap - seen.size());
        seen.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (seen.size() == overlap) {
          std::array<char, kResumeOverlap> on_disk;
          if (auto read = platform::read_exact_at(part, on_disk, pos - overlap); !read) {
            co_return std::unexpected(EngineError::io(read.error()));
          }
          if (std::memcmp(on_disk.data(), seen.data(), overlap) != 0) {
            log::warn(log_target::kDownload, "segments disagree at their boundary; continuing with one connection",
                      {log::num("segment", index)});
            // run_segmented looks for this kind of error among the workers' results and then
            // switches to a single connection.
            co_return std::unexpected(EngineError::range_ignored());
          }
        }
        if (piece.empty()) continue;
      }

      // The end is asked for again for each piece because another worker may have split this
      // segment. With 40 bytes remaining, a piece of 100 writes 40; the rest belongs to the new
      // segment.
      const std::uint64_t m = std::min<std::uint64_t>(piece.size(), segments.remaining(index));
      if (m > 0) {
        if (auto wrote = platform::write_all_at(part, piece.substr(0, m), offset); !wrote) {
          co_return std::unexpected(file_error(wrote.error()));
        }
        offset += m;
      }
      // Counted only after the write: the saver copies the list first and syncs the file second,
      // so each byte in the copy must already have been written.
      const auto written = segments.add_done(index, m);
      ctx.progress.downloaded.fetch_add(m, std::memory_order_relaxed);
      if (!written.complete) continue;
      // With the end unmoved, the whole requested range has been received and one more read should
      // meet the end of the answer. After a split the answer would run on into the other segment,
      // so the stream is dropped as it is.
      if (written.end == end) {
        // Lets the source finish its answer cleanly; whatever comes is dropped.
        const CancellationToken never;
        const auto dropped = co_await stream->next(never);
        static_cast<void>(dropped);
      }
      co_return Result<void>{};
    }
  }
}

}  // namespace

// A used-up disk quota counts as a full disk too.
EngineError file_error(const std::error_code& ec) {
  if (ec == std::errc::no_space_on_device || ec.value() == EDQUOT) return EngineError::disk_full();
  return EngineError::io(ec);
}

std::uint64_t limit_grain(const std::vector<std::shared_ptr<Limiter>>& limiters, std::uint64_t chunk) {
  std::uint64_t lowest = 0;
  for (const auto& limiter : limiters) {
    const std::uint64_t rate = limiter->rate();
    // A rate of 0 means no limit and is passed over: rates of 0, 500 and 200 give 200.
    if (rate != 0 && (lowest == 0 || rate < lowest)) lowest = rate;
  }
  // Never 0, since callers cut pieces of this size in a loop that must advance.
  if (lowest == 0) return std::max<std::uint64_t>(chunk, 1);
  return std::clamp<std::uint64_t>(lowest / kLimitGrainsPerSecond, kMinLimitGrain, std::max<std::uint64_t>(chunk, 1));
}

boost::asio::awaitable<bool> throttle(const std::vector<std::shared_ptr<Limiter>>& limiters, std::uint64_t bytes,
                                      const CancellationToken& token) {
  // A piece goes on only when each limiter in turn has granted it; with no limiters it passes at
  // once.
  for (const auto& limiter : limiters) {
    const bool passed = co_await limiter->acquire(bytes, token);
    if (!passed) co_return false;
  }
  co_return true;
}

// An error returned here does not by itself fail the download: run_segmented looks at the errors
// only when some segment stays incomplete, and another worker may finish this one's.
boost::asio::awaitable<Result<void>> segment_worker(const TransferContext& ctx, const platform::FileHandle& part,
                                                    SegmentList& segments) {
  std::uint32_t attempt = 0;
  for (;;) {
    if (ctx.cancel.is_cancelled()) co_return Result<void>{};
    AsyncSemaphore::Permit permit;
    if (ctx.job.semaphore) {
      // Acquired before the segment, so a worker waiting here keeps no segment from the others.
      permit = co_await ctx.job.semaphore->acquire(ctx.cancel);
      if (!permit) co_return Result<void>{};
    }
    const auto index = segments.take();
    if (!index) co_return Result<void>{};
    const std::uint64_t done_before = segments.get(*index).done;

    ctx.progress.connections.fetch_add(1);
    auto result = co_await run_attempt(ctx, part, segments, *index);
    // Free before leaving the count: a worker this one sees as still active then finds the segment
    // when it takes work next, so a connection dropped below never strands it.
    const std::uint64_t done_after = segments.release(*index);
    // fetch_sub gives the count before the subtraction, so one less is the number of other
    // requests running. If two workers are refused in turn, the first sees 1 and leaves, while the
    // second sees 0 and goes on to the retry rules.
    const std::uint64_t still_active = ctx.progress.connections.fetch_sub(1) - 1;

    if (result) {
      attempt = 0;
      continue;
    }
    const EngineError error = std::move(result.error());
    if (limits_connections(error) && still_active != 0) {
      log::info(log_target::kDownload, "server limits connections, dropping one", {log::num("still_active", still_active)});
      lower_learned_limit(ctx.progress.learned_limit, still_active);
      co_return Result<void>{};
    }
    // With max_retries at 3, three failures without progress are retried and the fourth is
    // returned; at 0 the first one is.
    if (!error.is_transient() || attempt >= ctx.job.max_retries) co_return std::unexpected(error);
    // An attempt that added bytes starts the count again at 1, so a long segment on a shaky
    // connection does not use up its retries while it advances.
    attempt = done_after > done_before ? 1 : attempt + 1;
    log::warn(log_target::kDownload, "segment failed, retrying",
              {log::num("segment", *index), log::num("attempt", attempt), {"error", error.display()}});
    // A Retry-After of the server replaces the backoff of this retry.
    bool waited = false;
    if (const auto delay = ctx.opener.take_retry_after()) {
      waited = co_await ctx.timers.sleep_until(ctx.timers.now() + *delay, ctx.cancel);
    } else {
      waited = co_await backoff_sleep(ctx.timers, ctx.cancel, attempt);
    }
    if (!waited) co_return Result<void>{};
  }
}

}  // namespace orvane::core::transfer
