#include "core/streams/live.hpp"

#include <algorithm>
#include <chrono>

#include "base/unicode.hpp"
#include "async/spawn.hpp"
#include "core/helpers/locate.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/process/ffmpeg_input.hpp"
#include "core/process/run.hpp"
#include "core/names/filename.hpp"
#include "platform/storage.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kProgressTick{500};
constexpr std::chrono::seconds kRemuxTimeLimit{3600};
constexpr std::size_t kRecorderOutputCap = 64 * 1024;

// The recorder until it ends or `stop` fires (which ends its process group); its output is only
// logged ffmpeg and extractor chatter, kept short. Media "helper_missing" when it cannot start.
asio::awaitable<proto::Result<void>> run_recorder(ProcessRequest request, CancellationToken stop) {
  const std::string program = request.program.string();
  const auto ran = co_await run_process(std::move(request), std::move(stop));
  if (!ran && ran.error().failure == ProcessFailure::CannotStart) {
    log::warn(log_target::kMedia, "live: cannot start the recorder", {{"error", ran.error().error.message()}, {"path", program}});
    co_return std::unexpected(proto::EngineError::media(proto::MediaFailure::HelperMissing));
  }
  co_return proto::Result<void>{};
}

std::uint64_t size_or_zero(const std::optional<fs::path>& file) {
  if (!file) return 0;
  return platform::file_length(*file).value_or(0);
}

// The remuxed file, else the recording unchanged.
asio::awaitable<fs::path> remux(const LiveRecording& r, const fs::path& recording) {
  for (std::string_view extension : {"mp4", "mkv"}) {
    const std::string name = r.final_stem.value_or(r.stem) + "." + std::string(extension);
    // A file of the user's under that name stays unless the download may overwrite it.
    const fs::path target = r.overwrite ? r.dir / name : unique_path(r.dir, name);
    const auto ran = co_await run_helper(r.ffmpeg, remux_arguments(recording, target, extension), kRemuxTimeLimit);
    std::error_code ignored;
    if (ran && ran->success) {
      fs::remove(recording, ignored);
      co_return target;
    }
    fs::remove(target, ignored);
  }
  co_return recording;
}

bool printable(std::string_view text, bool tab_allowed) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return (c >= 0x20 && c < 0x7f) || (tab_allowed && c == '\t'); });
}

}  // namespace

std::vector<std::string> remux_arguments(const fs::path& from, const fs::path& to, std::string_view extension) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y"};
  add_local_input(args, from, kStreamFormats);
  args.insert(args.end(), {"-map", "0", "-c", "copy"});
  if (extension == "mp4") args.insert(args.end(), {"-movflags", "+faststart"});
  args.push_back(local_file(to));
  return args;
}

std::optional<fs::path> find_live_output(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!base::is_valid_utf8(name) || !name.starts_with(prefix) || name.ends_with(".part")) continue;
    found.push_back(it->path());
  }
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end());
}

std::string ffmpeg_header_text(const HeaderMap& headers) {
  std::string text;
  for (const auto& [name, value] : headers) {
    if (name.empty() || !printable(name, false) || !printable(value, true)) continue;
    text += name + ": " + value + "\n";
  }
  return text;
}

asio::awaitable<proto::Result<fs::path>> record_live_stream(LiveRecording r) {
  if (!r.timers) r.timers = std::make_shared<SteadyTimers>();
  ProcessRequest request;
  request.program = r.program;
  request.args = r.args;
  request.output_cap = kRecorderOutputCap;
  request.timers = r.timers;
  const auto recorder = spawn_joined(co_await asio::this_coro::executor, run_recorder(std::move(request), r.cancel));
  auto& progress = *r.progress;
  progress.size.store(0);
  progress.connections.store(1);
  const std::string prefix = r.stem + ".live.";

  const CancellationToken wake = r.cancel.child();
  const auto wake_on_end = recorder.ended().on_cancel([wake] { wake.cancel(); });
  while (co_await r.timers->sleep_until(r.timers->now() + kProgressTick, wake)) {
    progress.downloaded.store(size_or_zero(find_live_output(r.dir, prefix)));
  }
  // A stop has ended the recorder's group; the join waits until it is reaped.
  const auto ended = co_await recorder.join();
  progress.connections.store(0);
  if (!ended) co_return std::unexpected(ended.error());
  const auto recording = find_live_output(r.dir, prefix);
  if (size_or_zero(recording) == 0) co_return std::unexpected(proto::EngineError::media(proto::MediaFailure::ExtractFailed));
  const fs::path result = co_await remux(r, *recording);
  progress.downloaded.store(platform::file_length(result).value_or(0));
  progress.size.store(progress.downloaded.load());
  co_return result;
}

}  // namespace orvane::core
