// The transfer of the stream kinds: the address read as an HLS playlist or a DASH manifest by the
// download's kind, the plan built (a master playlist's chosen variant and its audio rendition),
// then downloaded; a live stream is recorded with ffmpeg instead.

#include <algorithm>
#include <array>

#include "base/json/json.hpp"
#include "core/helpers/install.hpp"
#include "core/helpers/texts.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/process/ffmpeg_input.hpp"
#include "core/names/filename.hpp"
#include "core/streams/dash.hpp"
#include "core/streams/download.hpp"
#include "core/streams/hls.hpp"
#include "core/streams/live.hpp"
#include "core/streams/variant.hpp"

namespace orvane::core::streams {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::EngineError;
using Plan = std::vector<StreamTrack>;


// The leading white space of `text` as Unicode counts it, in UTF-8.
std::string_view drop_unicode_space(std::string_view text) {
  static constexpr std::array<std::string_view, 18> kSpaces = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f"};
  for (;;) {
    if (!text.empty() && (text[0] == ' ' || (text[0] >= '\t' && text[0] <= '\r'))) {
      text.remove_prefix(1);
      continue;
    }
    const auto* space = std::find_if(kSpaces.begin(), kSpaces.end(), [&](std::string_view s) { return text.starts_with(s); });
    if (space != kSpaces.end()) text.remove_prefix(space->size());
    else if (text.starts_with("\u3000")) text.remove_prefix(3);
    else return text;
  }
}

std::optional<std::uint32_t> max_height(const DownloadJob& job) {
  if (!job.media_json) return std::nullopt;
  const auto options = json::parse(*job.media_json);
  if (!options || !options->is_object()) return std::nullopt;
  const auto quality = options->find("quality");
  if (quality == options->end() || !quality->is_number_unsigned()) return std::nullopt;
  const auto value = quality->get<std::uint64_t>();
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// A plan, the parser's error (a live stream among them), or none when stopped.
using PlanOutcome = proto::Result<std::optional<Plan>>;

asio::awaitable<PlanOutcome> media_track(const StreamJob& job, const std::string& url, bool audio, Plan& plan) {
  auto text = co_await fetch_playlist_text(job, url);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text) co_return std::nullopt;
  const auto base = base::Url::parse((*text)->final_url);
  if (!base) co_return std::unexpected(EngineError::invalid("invalid URL"));
  auto track = parse_hls_media_playlist((*text)->text, *base, audio);
  if (!track) co_return std::unexpected(std::move(track.error()));
  plan.push_back(std::move(*track));
  co_return plan;
}

asio::awaitable<PlanOutcome> master_plan(const StreamJob& job, const PlaylistText& first, const base::Url& base) {
  auto master = parse_hls_master_playlist(first.text, base);
  if (!master) co_return std::unexpected(std::move(master.error()));
  std::vector<VariantCandidate> candidates;
  for (const auto& v : master->variants) candidates.push_back({v.height, v.bandwidth});
  const auto& chosen = master->variants[*choose_variant(candidates, max_height(*job.job))];
  Plan plan;
  auto video = co_await media_track(job, chosen.url, false, plan);
  if (!video || !*video || !chosen.audio_group) co_return video;
  const auto rendition = find_audio_rendition(*master, *chosen.audio_group);
  if (!rendition) co_return video;
  co_return co_await media_track(job, *rendition, true, plan);
}

asio::awaitable<PlanOutcome> build_plan(const StreamJob& job) {
  auto first = co_await fetch_playlist_text(job, job.job->url);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!*first) co_return std::nullopt;
  const auto& text = **first;
  const auto base = base::Url::parse(text.final_url);
  if (!base) co_return std::unexpected(EngineError::invalid("invalid URL"));
  if (job.job->kind == proto::DownloadKind::Dash) {
    auto tracks = parse_dash_manifest(text.text, *base, max_height(*job.job));
    if (!tracks) co_return std::unexpected(std::move(tracks.error()));
    co_return std::move(*tracks);
  }
  if (!drop_unicode_space(text.text).starts_with("#EXTM3U")) {
    co_return std::unexpected(EngineError::invalid("invalid manifest: not an HLS playlist"));
  }
  if (text.text.find("#EXT-X-STREAM-INF") != std::string::npos) co_return co_await master_plan(job, text, *base);
  Plan plan;
  auto track = parse_hls_media_playlist(text.text, *base, false);
  if (!track) co_return std::unexpected(std::move(track.error()));
  plan.push_back(std::move(*track));
  co_return plan;
}

// The name without its last extension; a leading dot is no extension.
std::string file_stem(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::vector<std::string> live_arguments(const DownloadJob& job, const fs::path& out) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y"};
  if (auto headers = ffmpeg_header_text(job.headers); !headers.empty()) args.insert(args.end(), {"-headers", headers});
  // Every packet reaches the file at once: a stop kills the recorder, and what sat in its output
  // buffer would be lost (a short recording would come out empty).
  args.insert(args.end(), {"-protocol_whitelist", std::string(kNetworkProtocols), "-i", job.url, "-map", "0", "-c", "copy",
                           "-f", "mpegts", "-flush_packets", "1", "file:" + out.string()});
  return args;
}

asio::awaitable<proto::Result<RunOutcome>> record_live(const StreamJob& job, const StreamServices& services) {
  // Named: g++ 12 destroys aggregate temporaries of a co_await expression twice.
  HelperInstall install{job.client, services.data_dir, services.http.pool};
  install.cancel = job.cancel;
  auto ffmpeg = co_await ensure_helper(std::move(install), std::string(kFfmpeg));
  if (!ffmpeg && job.cancel.is_cancelled()) co_return Stopped{};
  if (!ffmpeg) co_return std::unexpected(std::move(ffmpeg.error()));
  const DownloadJob& d = *job.job;
  const std::string stem = file_stem(sanitize_filename(d.filename.empty() ? "live.mp4" : d.filename));
  std::error_code ec;
  fs::create_directories(d.dir, ec);
  if (ec) co_return std::unexpected(EngineError::io(ec));
  log::info(log_target::kMedia, "recording a live stream (ffmpeg)");
  LiveRecording recording{*ffmpeg, live_arguments(d, d.dir / (stem + ".live.ts")), d.dir, stem, *ffmpeg, job.cancel,
                          job.progress, job.timers, std::nullopt, d.overwrite};
  auto finished = co_await record_live_stream(std::move(recording));
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  co_return Completed{std::move(*finished)};
}

}  // namespace

asio::awaitable<proto::Result<RunOutcome>> run_stream(StreamJob job, StreamServices services) {
  if (!base::Url::parse(job.job->url)) co_return std::unexpected(EngineError::invalid("invalid URL"));
  auto plan = co_await build_plan(job);
  if (!plan && plan.error().kind() == proto::ErrorKind::LiveStream) co_return co_await record_live(job, services);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  if (!*plan) co_return Stopped{};
  co_return co_await download_stream(std::move(**plan), std::move(job), std::move(services));
}

transfer::KindTransfer stream_transfer(StreamServices services) {
  // Not a coroutine itself: the coroutine owns copies and never refers back to this closure.
  return [services](net::SharedHttpClient client, DownloadJob job, CancellationToken cancel,
                    std::shared_ptr<TaskProgress> progress) {
    StreamJob stream{std::move(client), std::make_shared<const DownloadJob>(std::move(job)), std::move(cancel),
                     std::move(progress), services.http.timers};
    return run_stream(std::move(stream), services);
  };
}

}  // namespace orvane::core::streams
