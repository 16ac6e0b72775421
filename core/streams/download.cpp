/*
 * Carries a plan of tracks through to one delivered file, resuming from what an earlier run left
 * behind. `download_stream` keeps everything in one Run: `prepare` fixes the paths and loads the
 * resume state, `fetch_keys` fills the key cache, then the tracks run one after another and the
 * finished parts are joined. A plain single-file track goes through the HTTP transfer, while other
 * tracks pass through a Window of parallel fetches written in order. The per-track records in
 * `Run::state` drive resuming, write offsets and progress alike, so a record may only advance once
 * its bytes are in the part file.
 */
#include "core/streams/download.hpp"

#include <algorithm>
#include <chrono>
#include <deque>

#include "async/blocking.hpp"
#include "async/spawn.hpp"
#include "core/helpers/locate.hpp"
#include "core/helpers/texts.hpp"
#include "core/names/filename.hpp"
#include "core/streams/segment.hpp"
#include "core/streams/state.hpp"
#include "platform/disk.hpp"
#include "platform/storage.hpp"

namespace orvane::core::streams {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::EngineError;

// Also paces the free-space check, which `fetch_segments` makes only after a periodic save.
constexpr auto kSaveInterval = std::chrono::seconds(2);
constexpr auto kWholeFileTick = std::chrono::milliseconds(250);
constexpr std::string_view kWholeSuffix = ".whole";

// The files and names of one download, fixed before the first request.
struct Layout {
  fs::path part_dir;
  std::vector<std::string> track_names;
  // Same order as the tracks, the track names and the state records; all are addressed by one
  // track index.
  std::vector<fs::path> track_parts;
  std::string output_name;
  OutputContainer container;
  fs::path merged_part;
  fs::path state;
};

// Everything one running download owns.
struct Run {
  StreamJob job;
  StreamServices services;
  std::vector<StreamTrack> tracks;
  Layout layout;
  // One record per track. The vector keeps its size once `prepare` has set it, so references to
  // its elements stay valid while tracks run.
  StreamState state;
  // Filled before the first segment fetch and only read afterwards. Shared, because each fetch
  // holds its own pointer to it.
  std::shared_ptr<KeyCache> keys = std::make_shared<KeyCache>();
  std::shared_ptr<Timers> timers;
};

// Free space that can't be read counts as enough, and so does exactly the minimum.
bool below_minimum(const fs::path& folder, std::uint64_t minimum) {
  const auto free = platform::available_bytes(folder);
  return free && *free < minimum;
}

// The segments go to the part folder, which may lie on another volume than the download's.
bool disk_short(const Run& run) {
  const auto minimum = run.job.job->min_free_space;
  return below_minimum(run.job.job->dir, minimum) || below_minimum(run.layout.part_dir, minimum);
}

// A folder that already exists is a success; failures come back through the error code instead of
// an exception.
proto::Result<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  return {};
}

// The plan must hold at least one track, since a lone track lends its name to the output. With
// base "clip", an mp4 video and an m4a audio track become "clip.video.mp4" and "clip.audio.m4a",
// and the output is "clip" plus the container's extension.
Layout make_layout(const DownloadJob& job, std::span<const StreamTrack> tracks) {
  Layout l;
  l.part_dir = job.temp_dir.value_or(job.dir);
  const bool several = tracks.size() > 1;
  const std::string base = stream_base_name(job);
  l.track_names = stream_track_names(tracks, base, several);
  l.container = stream_output_container(tracks);
  l.output_name = several ? base + "." + std::string(l.container.extension) : l.track_names.front();
  // The merged part and the state file are named after the output, so a later run of the same job
  // looks for its state at the same path.
  l.merged_part = work_file_path(l.part_dir / l.output_name, kPartSuffix);
  l.state = work_file_path(l.part_dir / l.output_name, kStateSuffix);
  l.track_parts = track_part_paths(l.track_names, l.part_dir);
  return l;
}

// A byte range or a decryption key needs the segment path, so only a lone segment with neither can
// be handed to the HTTP transfer.
bool whole_file_track(const StreamTrack& track) {
  return track.segments.size() == 1 && !track.segments.front().range && !track.segments.front().key;
}

// A part file shorter than its record says lost its tail (cut by hand, or a crash before the data
// reached the disk): growing it with zeros would corrupt the output, so the track starts over.
void drop_short_parts(Run& run) {
  for (std::size_t i = 0; i < run.state.size(); ++i) {
    auto& r = run.state[i];
    if (r.done == 0) continue;
    const auto length = platform::file_length(run.layout.track_parts[i]);
    // The segment count is kept, as it describes the plan and not the progress. A file longer than
    // its record is left alone here; `segment_track` cuts it.
    if (!length || *length < r.bytes) r = TrackState{r.segs, 0, 0};
  }
}

// Each key a remaining segment needs, fetched once, one at a time. None: stopped.
asio::awaitable<proto::Result<bool>> fetch_keys(Run& run) {
  for (std::size_t i = 0; i < run.tracks.size(); ++i) {
    const auto& segments = run.tracks[i].segments;
    // Starts at the first unfinished segment, so keys used only by finished ones are not requested
    // again.
    for (std::size_t s = run.state[i].done; s < segments.size(); ++s) {
      const auto& key = segments[s].key;
      if (!key || run.keys->contains(key->url)) continue;
      auto body = co_await stream_get(run.job, key->url, std::nullopt, false);
      if (!body) co_return std::unexpected(std::move(body.error()));
      if (!*body) co_return false;
      // The check must come before the copy below, which reads exactly 16 bytes.
      if ((*body)->body.size() != 16) co_return std::unexpected(EngineError::invalid("the AES-128 key is not 16 bytes"));
      AesKey bytes;
      std::copy_n((*body)->body.begin(), 16, bytes.begin());
      run.keys->emplace(key->url, bytes);
    }
  }
  co_return true;
}

// One segment fetch in flight, owning what it reads; one that throws ends its track with the error.
using Fetch = Joined<StreamOutcome<std::string>>;

// Parameters taken by value live in the coroutine's own frame, so they last until the awaited
// fetch is done, whatever the spawning code does meanwhile.
asio::awaitable<StreamOutcome<std::string>> fetch_owned(StreamJob job, StreamSegment segment,
                                                        std::shared_ptr<const KeyCache> keys) {
  co_return co_await fetch_segment(job, segment, *keys);
}

// The fetches of one track: started in plan order, taken in plan order, at most `limit` in hand.
class Window {
 public:
  // The fetches run under a child token, so `drop` can end them without cancelling the job's own
  // token, which the following tracks still need.
  Window(const Run& run, std::size_t track, std::uint64_t first, std::size_t limit)
      : run_(run), track_(track), next_(first), limit_(limit), stop_(run.job.cancel.child()) {
    job_ = run.job;
    job_.cancel = stop_;
  }

  // Finished fetches that wait for their turn count towards the limit too, which bounds the
  // segment bodies held in memory. With a limit of 8 and 3 segments left, 3 are started.
  void fill(const asio::any_io_executor& ex) {
    const auto& segments = run_.tracks[track_].segments;
    while (slots_.size() < limit_ && next_ < segments.size()) {
      slots_.push_back(spawn_joined(ex, fetch_owned(job_, segments[next_++], run_.keys)));
    }
  }
  bool empty() const { return slots_.empty(); }

  // Call only when `empty()` is false. Waits for the oldest fetch even if later ones have already
  // finished; that is what keeps the writes in plan order.
  asio::awaitable<StreamOutcome<std::string>> take() {
    auto fetch = std::move(slots_.front());
    slots_.pop_front();
    co_return co_await fetch.join();
  }

  // Ends the running fetches and waits for them, so none outlives the track; their bytes are lost.
  asio::awaitable<void> drop() {
    // One cancel reaches all the fetches before the first wait, so they wind down together and not
    // one after another.
    stop_.cancel();
    for (const auto& fetch : slots_) co_await wait_cancelled(fetch.ended());
    slots_.clear();
  }

 private:
  // A reference: the Run must outlive the window.
  const Run& run_;
  std::size_t track_;
  // The next segment to start, not the next to write; it runs ahead of the track's `done` by the
  // fetches in hand.
  std::uint64_t next_;
  std::size_t limit_;
  CancellationToken stop_;
  StreamJob job_;
  std::deque<Fetch> slots_;
};

// 0 becomes 1 and 100 becomes 32. A limit of zero would leave the window empty, and
// `fetch_segments` would then report the track complete without fetching anything.
std::size_t in_flight_limit(std::uint64_t connections) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(connections, 1, kMaxSegmentsInFlight));
}

// The state file written on the blocking pool, from a copy: the other tracks go on changing the
// state meanwhile. With `part`, its data reaches the disk before the state that counts it.
asio::awaitable<proto::Result<void>> save_state(Run& run, const platform::FileHandle* part) {
  // The path and state are copied, but `part` is a bare pointer: the caller has to keep the file
  // open until this call has been awaited.
  auto save = [part, path = run.layout.state, state = run.state]() -> proto::Result<void> {
    if (part != nullptr) {
      // A failed sync gives up the save, so the older state file stays in place and never counts
      // bytes that may not be on disk.
      if (auto synced = platform::sync_data(*part); !synced) return std::unexpected(EngineError::io(synced.error()));
    }
    return save_stream_state(path, state);
  };
  co_return co_await run.services.http.pool->run(std::move(save));
}

// How a track's segment loop ended: complete (true), stopped (false) or failed.
using TrackOutcome = proto::Result<bool>;

// Appends each segment at `r.bytes`, the end of what is already counted: after segments of 100 and
// 250 bytes the next goes to offset 350. `saved_failed` tells `segment_track` that the error came
// from saving, so it doesn't try to save again.
asio::awaitable<TrackOutcome> fetch_segments(Run& run, std::size_t i, const platform::FileHandle& part,
                                             Window& window, bool& saved_failed) {
  auto& r = run.state[i];
  auto last_save = run.timers->now();
  const auto ex = co_await asio::this_coro::executor;
  // The refill runs after every pass, including those cut short by `continue`, so a taken segment
  // is replaced at once.
  for (window.fill(ex); !window.empty(); window.fill(ex)) {
    auto got = co_await window.take();
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return false;
    const std::string& bytes = **got;
    if (auto written = platform::write_all_at(part, bytes, r.bytes); !written) {
      co_return std::unexpected(EngineError::io(written.error()));
    }
    // Only a complete write moves the record. After a failed one it still describes the last whole
    // segment, and the next run cuts off the rest.
    r.bytes += bytes.size();
    ++r.done;
    report_stream_progress(*run.job.progress, run.state);
    if (run.timers->now() - last_save < kSaveInterval) continue;
    if (auto saved = co_await save_state(run, &part); !saved) {
      saved_failed = true;
      co_return std::unexpected(std::move(saved.error()));
    }
    // Read anew after the save, so a slow save doesn't use up the next interval.
    last_save = run.timers->now();
    // Checked after the save, so running short of space still leaves the progress recorded.
    if (disk_short(run)) co_return std::unexpected(EngineError::disk_full());
  }
  co_return true;
}

// Runs one track through the segment path: open and trim the part, fetch, end the leftover
// fetches, save. Whatever the outcome, the fetches are ended before the part file closes.
asio::awaitable<TrackOutcome> segment_track(Run& run, std::size_t i) {
  const auto& path = run.layout.track_parts[i];
  auto opened = platform::open_part_file(path, std::nullopt);
  if (!opened) co_return std::unexpected(EngineError::io(opened.error()));
  platform::FileHandle part = std::move(*opened);
  // Bytes past the record come from a write that was never counted. With 350 recorded and 420 in
  // the file, 70 are cut and the next segment lands at 350.
  if (auto cut = platform::set_length(part, run.state[i].bytes); !cut) {
    co_return std::unexpected(EngineError::io(cut.error()));
  }
  Window window(run, i, run.state[i].done, in_flight_limit(run.job.job->connections));
  bool saved_failed = false;
  auto outcome = co_await fetch_segments(run, i, part, window, saved_failed);
  co_await window.drop();
  if (saved_failed) co_return outcome;
  // Also runs after a stop or a fetch error, keeping the segments written since the last periodic
  // save. If this save fails, its error replaces the outcome.
  if (auto saved = co_await save_state(run, &part); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return outcome;
}

// A plain HTTP job for one address into one folder, as a whole-file track runs it.
DownloadJob for_address(std::string address, fs::path folder) {
  DownloadJob job;
  job.url = std::move(address);
  job.dir = std::move(folder);
  job.connections = 8;
  job.max_retries = 20;
  return job;
}

// The inner transfer works in the same folder as the track's part file, so its name has the part
// suffix swapped for another to keep the two apart until `whole_track` renames the result.
DownloadJob whole_file_job(const Run& run, std::size_t i) {
  const DownloadJob& outer = *run.job.job;
  std::string name = run.layout.track_parts[i].filename().string();
  // The search continues behind the inserted suffix, so replaced text is not scanned again.
  for (auto at = name.find(kPartSuffix); at != std::string::npos; at = name.find(kPartSuffix, at + kWholeSuffix.size())) {
    name.replace(at, kPartSuffix.size(), kWholeSuffix);
  }
  DownloadJob inner = for_address(run.tracks[i].segments.front().url, run.layout.part_dir);
  inner.filename = std::move(name);
  inner.headers = outer.headers;
  inner.limiters = outer.limiters;
  inner.connections = outer.connections;
  inner.max_retries = outer.max_retries;
  inner.min_free_space = outer.min_free_space;
  inner.semaphore = outer.semaphore;
  // Set whatever the outer job says, as this is only an intermediate file; the outer choice
  // applies at delivery.
  inner.overwrite = true;
  return inner;
}

asio::awaitable<proto::Result<RunOutcome>> run_inner(StreamJob job, DownloadJob inner, std::shared_ptr<TaskProgress> progress,
                                                     transfer::RunServices services) {
  co_return co_await transfer::run_http_download(job.client, std::move(inner), job.cancel, std::move(progress),
                                                 std::move(services));
}

// Runs the HTTP transfer as a separate task and mirrors its counters into the outer progress until
// it ends. Then the file is renamed to the track's part, and the record is set and saved.
asio::awaitable<TrackOutcome> whole_track(Run& run, std::size_t i) {
  auto& r = run.state[i];
  if (r.done == 1) co_return true;
  auto inner_progress = std::make_shared<TaskProgress>();
  std::uint64_t base = 0;
  // Bytes already recorded for the tracks, so the display doesn't fall back: with a 900-byte video
  // done and 50 bytes of audio fetched, it shows 950.
  for (const auto& record : run.state) base += record.bytes;
  const auto inner = spawn_joined(co_await asio::this_coro::executor,
                                  run_inner(run.job, whole_file_job(run, i), inner_progress, run.services.http));
  auto& progress = *run.job.progress;
  // The counters are copied at least once, however short the transfer. The wait also takes the
  // transfer's end signal, so the loop need not sit out a full tick.
  do {
    progress.downloaded.store(inner_progress->downloaded.load() + base);
    progress.size.store(inner_progress->size.load() + base);
    progress.connections.store(inner_progress->connections.load());
  } while (co_await run.timers->sleep_until(run.timers->now() + kWholeFileTick, inner.ended()));
  auto result = co_await inner.join();
  // The last copied value may still show open connections.
  progress.connections.store(0);
  if (!result) co_return std::unexpected(std::move(result.error()));
  const auto* completed = std::get_if<Completed>(&*result);
  if (!completed) co_return false;
  const auto& part = run.layout.track_parts[i];
  // The rename comes before the record is saved. A crash in between leaves a record of nothing
  // done, and the track is fetched again.
  if (auto moved = platform::rename_replacing(completed->path, part); !moved) {
    co_return std::unexpected(EngineError::io(moved.error()));
  }
  const auto length = platform::file_length(part);
  if (!length) co_return std::unexpected(EngineError::io("cannot read the length of " + part.string()));
  r = TrackState{1, 1, *length};
  // No part file is open here, so there is no handle to sync.
  if (auto saved = co_await save_state(run, nullptr); !saved) co_return std::unexpected(saved.error());
  report_stream_progress(progress, run.state);
  co_return true;
}

// The order matters: an empty track is refused before anything is created, each folder exists
// before its free space is measured, and the layout supplies the state file's path.
proto::Result<void> prepare(Run& run) {
  for (const auto& t : run.tracks) {
    if (t.segments.empty()) return std::unexpected(EngineError::invalid("the playlist has no segments"));
  }
  const DownloadJob& job = *run.job.job;
  if (auto made = create_folder(job.dir); !made) return made;
  if (below_minimum(job.dir, job.min_free_space)) return std::unexpected(EngineError::disk_full());
  run.layout = make_layout(job, run.tracks);
  if (auto made = create_folder(run.layout.part_dir); !made) return made;
  if (below_minimum(run.layout.part_dir, job.min_free_space)) return std::unexpected(EngineError::disk_full());
  auto matched = match_stream_state(load_stream_state(run.layout.state), run.tracks);
  // Without a saved state that fits these tracks, every track starts from the beginning.
  run.state = matched ? std::move(*matched) : fresh_stream_state(run.tracks);
  drop_short_parts(run);
  report_stream_progress(*run.job.progress, run.state);
  return {};
}

// The values are positional and must follow the field order of StreamDelivery.
StreamDelivery delivery(const Run& run) {
  const auto& l = run.layout;
  return {run.job.job->dir, run.job.job->overwrite, l.track_names, l.track_parts, l.output_name, l.container,
          l.merged_part, l.state};
}

}  // namespace

// Cuts the last extension only: "show.s01.mp4" gives "show.s01". A name whose only dot comes
// first, such as ".hidden", stays whole, as cutting it would leave nothing; ".." is tested
// separately because its last dot is at position 1.
std::string stream_base_name(const DownloadJob& job) {
  std::string name = job.filename;
  if (name.empty()) name = filename_from_url(job.url).value_or("video");
  name = sanitize_filename(name);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return name;
  return name.substr(0, dot);
}

// The kind in the middle keeps a video and an audio track of the same container from sharing a
// name. Two tracks of the same kind and container would still collide.
std::vector<std::string> stream_track_names(std::span<const StreamTrack> tracks, const std::string& base,
                                            bool several) {
  std::vector<std::string> names;
  for (const auto& t : tracks) {
    const std::string_view kind = !several ? "." : t.audio ? ".audio." : ".video.";
    names.push_back(base + std::string(kind) + std::string(t.container));
  }
  return names;
}

// One track of another container is enough to choose Matroska.
OutputContainer stream_output_container(std::span<const StreamTrack> tracks) {
  const bool mp4 = std::all_of(tracks.begin(), tracks.end(),
                               [](const StreamTrack& t) { return t.container == "mp4" || t.container == "m4a"; });
  return mp4 ? kMp4Output : kMkvOutput;
}

std::vector<fs::path> track_part_paths(const std::vector<std::string>& names, const fs::path& part_dir) {
  std::vector<fs::path> paths;
  for (const auto& name : names) paths.push_back(work_file_path(part_dir / name, kPartSuffix));
  return paths;
}

// The Run lives in this coroutine's frame, and every step that borrows it is awaited before the
// frame ends.
asio::awaitable<proto::Result<RunOutcome>> download_stream(std::vector<StreamTrack> tracks, StreamJob job,
                                                           StreamServices services) {
  Run run;
  run.job = std::move(job);
  run.services = std::move(services);
  run.tracks = std::move(tracks);
  // The job's own timers come first, then those of the HTTP services, then a real clock, so
  // `run.timers` is set before any track uses it.
  run.timers = run.job.timers ? run.job.timers : run.services.http.timers;
  if (!run.timers) run.timers = std::make_shared<SteadyTimers>();
  if (auto prepared = prepare(run); !prepared) co_return std::unexpected(std::move(prepared.error()));
  // Keys come before the tracks because the segment fetches only read the cache. A missing key
  // thus fails the download before any segment is requested.
  auto keyed = co_await fetch_keys(run);
  if (!keyed) co_return std::unexpected(std::move(keyed.error()));
  if (!*keyed) co_return Stopped{};
  for (std::size_t i = 0; i < run.tracks.size(); ++i) {
    TrackOutcome outcome;
    if (whole_file_track(run.tracks[i])) outcome = co_await whole_track(run, i);
    else outcome = co_await segment_track(run, i);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    // Returns ahead of the join, so the part files and saved state stay for the next run.
    if (!*outcome) co_return Stopped{};
  }
  auto ffmpeg = helper_path(run.services.data_dir, kFfmpeg);
  // Reached only when every track is complete, so the join never sees a partial one.
  auto delivered = co_await join_stream_tracks(delivery(run), std::move(ffmpeg));
  if (!delivered) co_return std::unexpected(std::move(delivered.error()));
  co_return Completed{std::move(*delivered)};
}

}  // namespace orvane::core::streams
