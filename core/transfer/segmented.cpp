#include "core/transfer/segmented.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>

#include "async/one_shot_event.hpp"
#include "core/names/filename.hpp"
#include "core/names/place.hpp"
#include "core/transfer/retry.hpp"
#include "core/transfer/segmenter.hpp"
#include "core/transfer/state.hpp"
#include "core/transfer/worker.hpp"
#include "platform/disk.hpp"
#include "platform/storage.hpp"

namespace orvane::core::transfer {
namespace {

namespace fs = std::filesystem;
using proto::EngineError;
using proto::ErrorKind;
using proto::Result;

constexpr auto kSaveInterval = std::chrono::seconds(2);
constexpr std::uint64_t kMaxWorkers = 32;

struct Paths {
  fs::path dir;
  std::string name;
  fs::path part;
  fs::path state;
};

// How segmented or single-connection mode ended when it did not fail.
enum class Phase { Finish, Stopped, SingleConnection };

// Blocking file work (syncs, whole-file writes, copies) goes to the pool, never onto the io thread.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(BlockingPool* pool, F job) {
  assert(pool != nullptr);
  co_return co_await pool->run(std::move(job));
}

// Counts spawned tasks down; the last to end wakes whoever waits, and `also` with it.
class Join {
 public:
  Join(const boost::asio::any_io_executor& ex, std::size_t count, std::shared_ptr<detail::OneShotEvent> also = nullptr)
      : left_(count), done_(std::make_shared<detail::OneShotEvent>(ex)), also_(std::move(also)) {}

  void arrive() {
    // Copies first: the waiter may free this object as soon as the count reaches zero.
    auto done = done_;
    auto also = also_;
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      done->notify();
      if (also) also->notify();
    }
  }
  boost::asio::awaitable<void> wait() { co_await done_->wait(); }

 private:
  std::atomic<std::size_t> left_;
  std::shared_ptr<detail::OneShotEvent> done_;
  std::shared_ptr<detail::OneShotEvent> also_;
};

bool state_matches(const ResumeState& state, const ProbeResult& probe, std::uint64_t size, bool ignore_mtime) {
  if (!state.size || *state.size != size) return false;
  if (state.etag && probe.etag && *state.etag != *probe.etag) return false;
  if (!ignore_mtime && state.last_modified && probe.last_modified && *state.last_modified != *probe.last_modified) {
    return false;
  }
  return true;
}

// The end of the last byte the state claims is on disk.
std::uint64_t claimed_length(const std::vector<Segment>& segments) {
  std::uint64_t out = 0;
  for (const auto& s : segments) {
    if (s.done > 0) out = std::max(out, s.next());
  }
  return out;
}

bool enough_space(const fs::path& dir, std::uint64_t needed) {
  const auto available = platform::available_bytes(dir);
  return !available || *available >= needed;  // a failed query checks nothing
}

// Copies the list, makes the part file's bytes durable, then writes the state: a saved state never
// counts bytes that a crash could still lose.
boost::asio::awaitable<platform::FileResult<void>> snapshot_segments(const TransferContext& ctx,
                                                                     const platform::FileHandle& part,
                                                                     const SegmentList& segments, BlockingPool* pool) {
  ResumeState state{ctx.probe.final_url, ctx.probe.size, ctx.probe.etag, ctx.probe.last_modified, segments.snapshot()};
  auto job = [&]() -> platform::FileResult<void> {
    if (auto synced = platform::sync_data(part); !synced) return synced;
    return write_resume_state(ctx.state_path, state);
  };
  co_return co_await blocking(pool, std::move(job));
}

boost::asio::awaitable<void> save_state_loop(const TransferContext& ctx, const platform::FileHandle& part,
                                             const SegmentList& segments, BlockingPool* pool,
                                             std::atomic<bool>& disk_full, std::shared_ptr<detail::OneShotEvent> wake) {
  for (;;) {
    const bool slept = co_await ctx.timers.sleep_until(ctx.timers.now() + kSaveInterval, ctx.cancel);
    if (!slept) co_return;
    const auto saved = co_await snapshot_segments(ctx, part, segments, pool);
    static_cast<void>(saved);  // a failed save is tried again next turn
    if (!enough_space(ctx.job.dir, ctx.job.min_free_space)) {
      disk_full.store(true);
      wake->notify();
      co_return;
    }
  }
}

// No more workers than could ever hold a segment: a file too small to split gets one, not a strand
// and a coroutine per configured connection that find nothing to do.
std::size_t worker_count(std::uint64_t connections, const SegmentList& segments) {
  const std::uint64_t asked = std::clamp<std::uint64_t>(connections, 1, kMaxWorkers);
  // At least one, even with nothing left: the join waits for a worker to end.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(segments.most_workers(), 1, asked));
}

platform::FileResult<fs::path> place_finished_file(const Paths& paths, bool overwrite);

// A complete file is made durable and put in place in one trip to the pool: `placed` is its path.
boost::asio::awaitable<Result<Phase>> run_segmented(const TransferContext& base, const Paths& paths,
                                                    BlockingPool* pool, std::optional<fs::path>& placed) {
  const DownloadJob& job = base.job;
  const std::uint64_t size = *base.probe.size;

  const auto part_length = platform::file_length(paths.part);
  std::optional<std::vector<Segment>> resumed;
  std::error_code no_state;
  // A state left by an older file is overwritten at once, so a crash cannot later pair it with
  // this run's part file.
  const bool stale_state = fs::exists(fs::symlink_status(paths.state, no_state));
  if (auto state = read_resume_state(paths.state)) {
    if (!state_matches(*state, base.probe, size, job.ignore_mtime_change)) {
      if (part_length) co_return std::unexpected(EngineError::changed_on_server());
    } else if (part_length && *part_length >= claimed_length(state->segments)) {
      resumed = std::move(state->segments);
    }
    // A missing or short part file lost what the state claims: start afresh.
  }
  SegmentList segments(resumed ? std::move(*resumed) : split_segments(size, job.connections));

  const std::uint64_t needed = job.min_free_space + (part_length ? 0 : size);
  if (!enough_space(job.dir, needed)) co_return std::unexpected(EngineError::disk_full());

  base.progress.size.store(size);
  base.progress.downloaded.store(segments.done_total());

  // A longer leftover would end up as stale bytes after the file's end.
  std::optional<std::uint64_t> length;
  if (job.preallocate || (part_length && *part_length > size)) length = size;
  auto opened = platform::open_part_file(paths.part, length);
  if (!opened) co_return std::unexpected(file_error(opened.error()));
  platform::FileHandle part = std::move(*opened);

  // A file too small to split is fetched again whole at less cost than a state saying that none
  // of it is on disk yet: the saver writes the first state that counts, and most such files are
  // complete before then and never write one. A larger file keeps one from the start, so even a
  // disk that runs full at once leaves a state behind.
  if (!resumed && (stale_state || size >= kSegmentUnit)) {
    const auto first = co_await snapshot_segments(base, part, segments, pool);
    if (!first) co_return std::unexpected(file_error(first.error()));
  }

  // Workers and saver stop with the download, and all of them when the disk runs full.
  const CancellationToken stop = base.cancel.child();
  const TransferContext ctx{base.opener, job,        base.probe, base.part_path, base.state_path,
                            stop,        base.progress, base.timers};
  const auto ex = co_await boost::asio::this_coro::executor;
  const std::size_t count = worker_count(job.connections, segments);

  auto wake = std::make_shared<detail::OneShotEvent>(ex);
  Join workers(ex, count, wake);
  Join saver(ex, 1);
  std::atomic<bool> disk_full{false};
  std::vector<std::optional<EngineError>> errors(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Each on a strand of its own, so the connections of one download spread over the threads.
    boost::asio::co_spawn(boost::asio::make_strand(ex), segment_worker(ctx, part, segments),
                          [&errors, &workers, i](std::exception_ptr e, Result<void> r) {
                            if (e) {
                              errors[i] = EngineError::io("segment worker failed");
                            } else if (!r) {
                              errors[i] = std::move(r.error());
                            }
                            workers.arrive();
                          });
  }
  boost::asio::co_spawn(ex, save_state_loop(ctx, part, segments, pool, disk_full, wake),
                        [&saver](std::exception_ptr) { saver.arrive(); });

  co_await wake->wait();
  // Ends the saver, and on a full disk the workers at their next wait; nothing outlives this call.
  stop.cancel();
  co_await workers.wait();
  co_await saver.wait();

  // A complete file needs its bytes on disk, not a state: the state goes with the rename.
  const bool complete = !disk_full.load() && !base.cancel.is_cancelled() && segments.all_complete();
  platform::FileResult<void> last;
  if (complete) {
    auto sync_and_place = [&]() -> platform::FileResult<fs::path> {
      if (auto synced = platform::sync_data(part); !synced) return std::unexpected(synced.error());
      auto moved = place_finished_file(paths, job.overwrite);
      if (!moved) return moved;
      std::error_code ignored;
      fs::remove(paths.state, ignored);
      return moved;
    };
    auto done = co_await blocking(pool, std::move(sync_and_place));
    if (done) {
      placed = std::move(*done);
    } else {
      last = std::unexpected(done.error());
    }
  } else {
    last = co_await snapshot_segments(ctx, part, segments, pool);
  }
  part.close();
  if (disk_full.load()) {
    if (!last && last.error() != std::errc::no_space_on_device) co_return std::unexpected(EngineError::io(last.error()));
    co_return std::unexpected(EngineError::disk_full());
  }
  if (!last) co_return std::unexpected(file_error(last.error()));
  if (complete) co_return Phase::Finish;
  if (base.cancel.is_cancelled()) co_return Phase::Stopped;
  for (const auto& e : errors) {
    if (e && e->kind() == ErrorKind::RangeIgnored) co_return Phase::SingleConnection;
  }
  for (auto& e : errors) {
    if (e) co_return std::unexpected(std::move(*e));
  }
  co_return std::unexpected(EngineError::truncated());
}

// One plain request from byte 0 into the part file.
boost::asio::awaitable<Result<Phase>> single_attempt(const TransferContext& ctx, const Paths& paths) {
  const auto size = ctx.probe.size;
  ctx.progress.downloaded.store(0);
  ctx.progress.size.store(size.value_or(0));
  if (!enough_space(ctx.job.dir, size.value_or(0) + ctx.job.min_free_space)) {
    co_return std::unexpected(EngineError::disk_full());
  }

  // The one connection counts as the segment workers' do, from its request on.
  const ConnectionCount connection(&ctx.progress);
  auto opened = co_await ctx.opener.open(ctx.cancel);
  if (ctx.cancel.is_cancelled()) co_return Phase::Stopped;
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ByteStreamPtr stream = std::move(*opened);

  auto file = platform::open_part_file(paths.part, std::nullopt);
  if (!file) co_return std::unexpected(file_error(file.error()));
  platform::FileHandle part = std::move(*file);

  std::uint64_t position = 0;
  auto clock = ctx.timers.now();
  for (;;) {
    auto item = co_await stream->next(ctx.cancel);
    if (ctx.cancel.is_cancelled()) co_return Phase::Stopped;
    if (!item) co_return std::unexpected(std::move(item.error()));
    const std::string_view chunk = *item;
    if (chunk.empty()) {
      if (size && position != *size) co_return std::unexpected(EngineError::truncated());
      if (auto cut = platform::set_length(part, position); !cut) co_return std::unexpected(file_error(cut.error()));
      co_return Phase::Finish;
    }
    // More than the probe announced is another file, not a longer copy of this one.
    if (size && chunk.size() > *size - position) co_return std::unexpected(EngineError::changed_on_server());
    const std::uint64_t grain = limit_grain(ctx.job.limiters, chunk.size());
    for (std::string_view rest = chunk; !rest.empty();) {
      const std::string_view piece = rest.substr(0, grain);
      rest.remove_prefix(piece.size());
      const bool passed = co_await throttle(ctx.job.limiters, piece.size(), ctx.cancel);
      if (!passed) co_return Phase::Stopped;
      if (auto wrote = platform::write_all_at(part, piece, position); !wrote) {
        co_return std::unexpected(file_error(wrote.error()));
      }
      position += piece.size();
      ctx.progress.downloaded.fetch_add(piece.size(), std::memory_order_relaxed);
    }
    if (ctx.timers.now() - clock >= kSaveInterval) {
      if (!enough_space(ctx.job.dir, ctx.job.min_free_space)) co_return std::unexpected(EngineError::disk_full());
      clock = ctx.timers.now();
    }
  }
}

boost::asio::awaitable<Result<Phase>> run_single_connection(const TransferContext& ctx, const Paths& paths) {
  std::error_code ignored;
  fs::remove(paths.state, ignored);
  std::uint32_t attempt = 0;
  for (;;) {
    auto result = co_await single_attempt(ctx, paths);
    if (result) co_return result;
    if (ctx.cancel.is_cancelled()) co_return Phase::Stopped;
    if (!result.error().is_transient() || attempt >= ctx.job.max_retries) co_return result;
    ++attempt;
    const bool waited = co_await backoff_sleep(ctx.timers, ctx.cancel, attempt);
    if (!waited) co_return Phase::Stopped;
  }
}

platform::FileResult<fs::path> place_finished_file(const Paths& paths, bool overwrite) {
  return place_final(paths.part, paths.dir, paths.name, overwrite);
}

boost::asio::awaitable<Result<RunOutcome>> finish(const Paths& paths, bool overwrite, BlockingPool* pool) {
  auto job = [&]() -> platform::FileResult<fs::path> { return place_finished_file(paths, overwrite); };
  auto placed = co_await blocking(pool, std::move(job));
  if (!placed) co_return std::unexpected(file_error(placed.error()));
  std::error_code ignored;
  fs::remove(paths.state, ignored);
  co_return RunOutcome{Completed{std::move(*placed)}};
}

}  // namespace

boost::asio::awaitable<proto::Result<RunOutcome>> run_segmented_transfer(std::string filename, ProbeResult probe,
                                                                         std::shared_ptr<RangeOpener> opener,
                                                                         const DownloadJob& job,
                                                                         CancellationToken cancel,
                                                                         std::shared_ptr<TaskProgress> progress,
                                                                         TransferServices services) {
  if (!services.timers) services.timers = std::make_shared<SteadyTimers>();
  const fs::path work = job.temp_dir.value_or(job.dir);
  const fs::path work_final = work / filename;
  const Paths paths{job.dir, filename, part_path(work_final), state_path(work_final)};
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) co_return std::unexpected(EngineError::io(ec));

  const TransferContext ctx{*opener, job, probe, paths.part, paths.state, cancel, *progress, *services.timers};
  Result<Phase> phase = Phase::SingleConnection;
  if (probe.size && probe.resumable) {
    std::optional<fs::path> placed;
    auto segmented = co_await run_segmented(ctx, paths, services.pool, placed);
    if (placed) co_return RunOutcome{Completed{std::move(*placed)}};
    phase = std::move(segmented);
  }
  if (phase && *phase == Phase::SingleConnection) {
    auto single = co_await run_single_connection(ctx, paths);
    phase = std::move(single);
  }
  if (!phase) co_return std::unexpected(std::move(phase.error()));
  if (*phase == Phase::Stopped) co_return RunOutcome{Stopped{}};
  co_return co_await finish(paths, job.overwrite, services.pool);
}

}  // namespace orvane::core::transfer
