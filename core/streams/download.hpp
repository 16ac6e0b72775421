#pragma once
// A stream download that is not live: every track of the plan fetched in plan order into its part
// file, several segments in flight but written in order at their offsets, the resume state saved
// as it goes; a track that is one plain file goes through the HTTP transfer. Then the tracks are
// joined or delivered. And `run_stream`, the transfer of the "hls" and "dash" kinds: address to
// plan, or to a live recording.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async/asio.hpp"
#include "core/streams/join.hpp"
#include "core/streams/plan.hpp"
#include "core/streams/request.hpp"
#include "core/transfer/job.hpp"
#include "core/transfer/run.hpp"
#include "proto/error.hpp"

namespace orvane::core::streams {

// At most this many segments are in hand at once, running or waiting for an earlier one.
inline constexpr std::uint64_t kMaxSegmentsInFlight = 32;

// What a stream download needs beyond its job.
struct StreamServices {
  std::filesystem::path data_dir;  // where helpers are looked up and installed
  transfer::RunServices http;      // the HTTP transfer of whole-file tracks; its timers pace progress
};

// The download's name without its extension: its file name, else the address's last segment,
// else "video", made safe.
std::string stream_base_name(const DownloadJob& job);

// "<base>.<container>" for one track; "<base>.video.<c>" and "<base>.audio.<c>" for two.
std::vector<std::string> stream_track_names(std::span<const StreamTrack> tracks, const std::string& base, bool several);

// MP4 when every track is "mp4" or "m4a", else Matroska.
OutputContainer stream_output_container(std::span<const StreamTrack> tracks);

std::vector<std::filesystem::path> track_part_paths(const std::vector<std::string>& names,
                                                    const std::filesystem::path& part_dir);

boost::asio::awaitable<proto::Result<RunOutcome>> download_stream(std::vector<StreamTrack> tracks, StreamJob job,
                                                                  StreamServices services);

// The whole download of kind "hls" or "dash" (any kind but "dash" reads HLS).
boost::asio::awaitable<proto::Result<RunOutcome>> run_stream(StreamJob job, StreamServices services);

// `run_stream` as the run step's transfer of the stream kinds.
transfer::KindTransfer stream_transfer(StreamServices services);

}  // namespace orvane::core::streams
