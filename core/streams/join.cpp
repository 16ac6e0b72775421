#include "core/streams/join.hpp"

#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/names/place.hpp"
#include "core/process/ffmpeg_input.hpp"
#include "core/process/run.hpp"

namespace orvane::core::streams {
namespace {

namespace fs = std::filesystem;

// ffmpeg's error text is not read; a little is kept so a stuck pipe never blocks it.
constexpr std::size_t kJoinOutputCap = 64 * 1024;

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

boost::asio::awaitable<bool> run_join(const fs::path& ffmpeg, const StreamDelivery& d) {
  ProcessRequest request;
  request.program = ffmpeg;
  request.args = join_arguments(d.track_parts[0], d.track_parts[1], d.container, d.merged_part);
  request.output_cap = kJoinOutputCap;
  const auto ran = co_await run_process(std::move(request));
  co_return ran && ran->success();
}

proto::Result<fs::path> deliver_one(const StreamDelivery& d) {
  auto placed = finalize_stream_output(d.dir, d.overwrite, d.track_parts[0], d.track_names[0]);
  if (placed) remove_quietly(d.state);
  return placed;
}

proto::Result<fs::path> deliver_separately(const StreamDelivery& d) {
  log::warn(log_target::kStream, kSeparateFilesWarning);
  if (auto second = finalize_stream_output(d.dir, d.overwrite, d.track_parts[1], d.track_names[1]); !second) {
    return second;
  }
  return deliver_one(d);
}

}  // namespace

std::vector<std::string> join_arguments(const fs::path& video, const fs::path& audio, const OutputContainer& container,
                                        const fs::path& out) {
  // The tracks hold a site's bytes: read as media only, so a "track" that is a playlist opens nothing.
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-y"};
  add_local_input(args, video, kStreamFormats);
  add_local_input(args, audio, kStreamFormats);
  args.insert(args.end(), {"-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-f", std::string(container.format), local_file(out)});
  return args;
}

proto::Result<fs::path> finalize_stream_output(const fs::path& dir, bool overwrite, const fs::path& part,
                                               const std::string& name) {
  auto placed = place_final(part, dir, name, overwrite);
  if (!placed) return std::unexpected(proto::EngineError::io(placed.error()));
  return std::move(*placed);
}

boost::asio::awaitable<proto::Result<fs::path>> join_stream_tracks(StreamDelivery d, std::optional<fs::path> ffmpeg) {
  if (d.track_parts.size() < 2) co_return deliver_one(d);
  if (!ffmpeg) co_return deliver_separately(d);
  if (!co_await run_join(*ffmpeg, d)) {
    remove_quietly(d.merged_part);
    co_return deliver_separately(d);
  }
  for (const auto& part : d.track_parts) remove_quietly(part);
  auto placed = finalize_stream_output(d.dir, d.overwrite, d.merged_part, d.output_name);
  if (placed) remove_quietly(d.state);
  co_return placed;
}

}  // namespace orvane::core::streams
