/*
 * Takes one media download from a page address to a finished file. `run_media_download` gets the
 * extractor, probes the page, then hands over to one of three routes: a live recording, a clip cut
 * by ffmpeg straight from the network, or parts that are fetched and joined. The routes share a
 * `Job`, whose names fix every working path and whose state records the chosen format and finished
 * parts, so a later run can go on from there. Long steps run beside a polling loop that copies
 * their counters into the shared progress. Errors met after cancellation are mostly turned into
 * `Stopped` by `Job::fail`.
 */
#include "core/media/job.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "async/blocking.hpp"
#include "async/files.hpp"
#include "async/spawn.hpp"
#include "core/helpers/install.hpp"
#include "core/helpers/locate.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/media/extractor_args.hpp"
#include "core/media/extractor_errors.hpp"
#include "core/process/ffmpeg_input.hpp"
#include "core/media/format.hpp"
#include "core/media/postprocess.hpp"
#include "core/media/state.hpp"
#include "core/media/webvtt.hpp"
#include "core/media/ytdlp.hpp"
#include "core/names/filename.hpp"
#include "core/names/place.hpp"
#include "core/streams/hls.hpp"
#include "core/streams/live.hpp"
#include "core/transfer/headers.hpp"
#include "core/transfer/segmented.hpp"
#include "platform/files.hpp"
#include "platform/storage.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::EngineError;
using Outcome = proto::Result<RunOutcome>;

constexpr std::chrono::seconds kCoverTimeLimit{60};
constexpr std::chrono::milliseconds kPartTick{250};
constexpr std::chrono::milliseconds kClipTick{500};
// Counted in bytes, not characters.
constexpr std::size_t kMaxNamePiece = 40;
// Far more than a film of short segments needs; each one is a request.
constexpr std::size_t kMaxSubtitleSegments = 20000;

// A piece of a working file's name from the report (format id, extension, language): letters,
// digits, "-", "_" and inner dots only, so the site cannot steer the name.
std::string safe_piece(std::string_view text) {
  std::string out;
  // Works byte by byte: "a/b" becomes "a_b", and a non-ASCII letter gives one "_" for each of its
  // bytes. A dot at the start is replaced as well, so ".." turns into "_." and cannot name the
  // parent folder.
  for (char c : text.substr(0, kMaxNamePiece)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(plain || (c == '.' && !out.empty()) ? c : '_');
  }
  return out.empty() ? "_" : out;
}

// Folds the names because `extractor_args` compares them in lower case. Names that differ only in
// case collapse into one entry, and the later one in the map's order wins.
MediaHeaders media_headers(const HeaderMap& headers) {
  MediaHeaders out;
  for (const auto& [name, value] : headers) out.insert_or_assign(base::ascii_lower(name), value);
  return out;
}

// Credentials the user gave for the page go to the page's own origin only, not to the hosts of
// its streams, subtitles or pictures.
HeaderMap headers_toward(const DownloadJob& job, std::string_view target) {
  return transfer::headers_for(job.headers, job.url, target);
}

// The headers the extractor gives for a format. It copies the page's cookie into every format, so
// a format served from another origin gets no login header of the page's.
std::vector<std::pair<std::string, std::string>> format_headers(const RequestedFormat& format, std::string_view page) {
  // On the page's own origin the format's headers are passed on whole, login headers included; the
  // filter below is for other hosts.
  if (transfer::same_origin(page, format.url)) return format.http_headers;
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& header : format.http_headers) {
    if (!transfer::is_credential_header(header.first)) kept.push_back(header);
  }
  return kept;
}

bool valid_header_name(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// Wider than the check for extractor switches: bytes from 0x80 up pass here, while CR, LF and the
// other control characters except tab do not.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b != 0x7f) || b == '\t';
  });
}

// A length that cannot be read counts as 0, so the polling loops can start before the helper has
// created its file.
std::uint64_t length_or_zero(const fs::path& path) { return platform::file_length(path).value_or(0); }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The last line of a text; a line feed at its very end starts no line.
std::string last_line(std::string_view text) {
  // The line ending goes first, so that "a\nb\r\n" yields "b" and not an empty line. Text without
  // a line feed is returned whole.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  const auto feed = text.rfind('\n');
  if (feed != std::string_view::npos) text.remove_prefix(feed + 1);
  return std::string(text);
}

// Fixed notation with three decimals: 12.5 becomes "12.500", which ffmpeg reads as seconds.
std::string seconds_text(double seconds) { return fmt::format("{:.3f}", seconds); }

// What the steps of one download share. It lives in the frame of `run_media_download`, which
// awaits every route it starts, so the routes can hold a reference to it across their own
// suspensions.
struct Job {
  net::SharedHttpClient client;
  DownloadJob job;
  CancellationToken cancel;
  std::shared_ptr<TaskProgress> progress;
  streams::StreamServices services;
  proto::MediaOptions options;
  MediaNames names;
  MediaState state;

  bool cancelled() const { return cancel.is_cancelled(); }
  // An error met once the download is cancelled is a stop, not a failure.
  Outcome fail(EngineError error) const {
    if (cancelled()) return Stopped{};
    return std::unexpected(std::move(error));
  }
  // A pause or the engine's stop ends a helper's download with the job.
  HelperInstall install() const {
    HelperInstall i{client, services.data_dir, services.http.pool};
    i.cancel = cancel;
    return i;
  }
  // Where the job's disk work runs, off the io threads.
  BlockingPool& pool() const {
    assert(services.http.pool != nullptr);
    return *services.http.pool;
  }
  std::shared_ptr<Timers> timers() const {
    // Without shared timers each call makes a new `SteadyTimers`, so a caller keeps the returned
    // pointer for as long as it sleeps on it.
    return services.http.timers ? services.http.timers : std::make_shared<SteadyTimers>();
  }
};

// One GET (redirects followed) read whole, at most `limit` bytes; with `range`, only those bytes
// of the resource, also when the server ignores the range and sends all of it.
asio::awaitable<proto::Result<std::string>> fetch_body(net::SharedHttpClient client, std::string url, HeaderMap headers,
                                                       std::optional<streams::ByteRange> range, std::size_t limit,
                                                       CancellationToken cancel) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.headers = transfer::request_headers(headers);
  if (range) {
    // An empty range needs no request, and the arithmetic below could not express it: the last
    // byte would come out before the first.
    if (range->length == 0) co_return std::string();
    // The end of an HTTP range is inclusive: offset 100 with length 50 asks for "bytes=100-149".
    request.headers.push_back({"Range", fmt::format("bytes={}-{}", range->offset, range->offset + range->length - 1)});
  }
  auto response = co_await client->send(std::move(request), cancel);
  if (!response) co_return std::unexpected(std::move(response.error()));
  const auto status = response->status();
  if (status >= 400 && status <= 599) co_return std::unexpected(EngineError::http(fmt::format("HTTP {}", status)));
  // Only 206 means the server honoured the range. Any other status that got this far is taken to
  // carry the resource from its first byte.
  const bool whole = range && status != 206;
  // When the range was ignored, the bytes before it have to be read too: offset 1000 with length
  // 500 needs the first 1500 bytes, of which the last 500 are kept. The sum is capped at
  // `kSideFileLimit`.
  const std::size_t read_limit =
      whole ? static_cast<std::size_t>(std::min<std::uint64_t>(range->offset + range->length, kSideFileLimit)) : limit;
  auto body = co_await response->read_all(cancel, read_limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (whole) {
    // Checked before the cut, because substr throws when the offset lies past the end and would
    // quietly shorten a range that runs over it.
    if (body->size() < range->offset + range->length) co_return std::unexpected(EngineError::http("short range"));
    *body = body->substr(range->offset, range->length);
  }
  // Needed for the ignored range as well: its read limit came from the range and not from `limit`,
  // so the slice can still be larger than the caller allows.
  if (body->size() > limit) co_return std::unexpected(EngineError::http("subtitle too large"));
  co_return std::move(*body);
}

// A subtitle given as an HLS playlist of WebVTT segments. ffmpeg would take the playlist's
// entries for local files, so every segment is fetched here and the cues joined into one file.
// All of it together stays within `kSideFileLimit`; an encrypted or unreadable segment leaves the
// subtitle out.
asio::awaitable<proto::Result<void>> fetch_segmented_subtitle(const Job& j, const RequestedSubtitle& subtitle,
                                                              const fs::path& path) {
  const auto fail = [] { return std::unexpected(EngineError::invalid("unreadable subtitle playlist")); };
  auto playlist = co_await fetch_body(j.client, subtitle.url, headers_toward(j.job, subtitle.url), std::nullopt,
                                      kSideFileLimit, j.cancel);
  if (!playlist) co_return std::unexpected(std::move(playlist.error()));
  const auto address = base::Url::parse(subtitle.url);
  if (!address) co_return fail();
  const auto track = streams::parse_hls_media_playlist(*playlist, *address, false);
  if (!track || track->segments.size() > kMaxSubtitleSegments) co_return fail();
  // The playlist's own bytes count against the shared limit. The min keeps the unsigned
  // subtraction from wrapping.
  std::size_t budget = kSideFileLimit - std::min(kSideFileLimit, playlist->size());
  std::vector<WebVttDocument> segments;
  for (const auto& segment : track->segments) {
    if (segment.key) co_return fail();
    // Each segment may use what the earlier ones left over, and the headers are chosen anew for
    // its address, since segments can sit on another host than the playlist.
    auto body = co_await fetch_body(j.client, segment.url, headers_toward(j.job, segment.url), segment.range, budget,
                                    j.cancel);
    if (!body) co_return std::unexpected(std::move(body.error()));
    budget -= body->size();
    // An empty body adds no cues and would not parse as WebVTT, so it is passed over instead of
    // failing the track.
    if (body->empty()) continue;
    auto cues = parse_webvtt(*body);
    if (!cues) co_return std::unexpected(std::move(cues.error()));
    segments.push_back(std::move(*cues));
  }
  // Written once every segment has been fetched and parsed, so a failure halfway leaves no partial
  // subtitle from this call.
  co_return co_await replace_file_on(j.pool(), path, join_webvtt_segments(segments));
}

// ---- the probe ----

asio::awaitable<proto::Result<MediaProbe>> probe_page(const Job& j, const fs::path& extractor) {
  proto::MediaOptions asked = j.options;
  // A resumed download asks for exactly the formats it began with, for example "137+140".
  // `format_selector` returns a format id unchanged, so the quality and container filters cannot
  // pick other streams that would not match the parts on disk.
  if (!j.state.format.empty()) asked.format_id = j.state.format;
  // Held until the run has ended: dropping it deletes the cookie file.
  auto common = extractor_args(j.services.data_dir, j.job.url, media_headers(j.job.headers));
  if (!common) co_return std::unexpected(std::move(common.error()));
  auto args = common->args;
  args.insert(args.end(), {"--no-playlist", "-f", format_selector(asked)});
  if (asked.subs && !asked.subs->empty()) {
    std::string langs;
    // The comma goes before every language but the first: "en" and "de" give "en,de".
    for (const auto& lang : *asked.subs) langs += (langs.empty() ? "" : ",") + lang;
    args.insert(args.end(), {"--write-subs", "--write-auto-subs", "--sub-format", "srt/vtt/best", "--sub-langs", langs});
  }
  // "-J" makes the extractor print its report as JSON without downloading. The "--" ends the
  // switches, so an address that begins with "-" is still read as an address.
  args.insert(args.end(), {"-J", "--", j.job.url});
  auto run = co_await run_helper(extractor, std::move(args), kProbeTimeLimit, j.cancel);
  if (!run) co_return std::unexpected(std::move(run.error()));
  if (!run->success) {
    // The code chosen here does not reach the user: the caller passes it through `fail`, which
    // gives `Stopped` once the job is cancelled. Returning early also keeps a deliberate stop out
    // of the warnings.
    if (j.cancelled()) co_return std::unexpected(EngineError::media(proto::MediaFailure::ExtractFailed));
    const auto failure = extractor_failure(run->err);
    log::warn(log_target::kMedia, "yt-dlp failed",
              {{"reason", std::string(proto::failure_code(failure))}, {"detail", summarize_extractor_error(run->err)}});
    co_return std::unexpected(EngineError::media(failure));
  }
  const auto report = json::parse(run->out);
  if (!report) co_return std::unexpected(EngineError::media(proto::MediaFailure::ExtractFailed));
  co_return parse_media_probe(*report);
}

// ---- live ----

asio::awaitable<Outcome> record_live(const Job& j, const fs::path& extractor) {
  // Named: g++ 12 destroys aggregate temporaries of a co_await expression twice.
  auto install = j.install();
  auto ffmpeg = co_await ensure_helper(std::move(install), std::string(kFfmpeg));
  if (!ffmpeg) co_return j.fail(std::move(ffmpeg.error()));
  auto common = extractor_args(j.services.data_dir, j.job.url, media_headers(j.job.headers));
  if (!common) co_return j.fail(std::move(common.error()));
  // The recording is a working file of this download; the remux gives the finished name.
  const std::string stem = j.names.name;
  auto args = common->args;
  // MPEG-TS needs no index written at the end, so a recording that is cut off can still be
  // remuxed. "--no-part" lets the file grow under its own name. The title's "%" signs are doubled,
  // while "%(ext)s" is added afterwards so the extractor does expand it: "100%.mp4" gives
  // "100%%.mp4.live.%(ext)s".
  args.insert(args.end(), {"--no-playlist", "--hls-use-mpegts", "--no-part", "--ffmpeg-location", ffmpeg->string(), "-f",
                           j.options.audio_only ? "ba/b" : "bv*+ba/b", "-o",
                           extractor_template_literal((j.names.dir / stem).string()) + ".live.%(ext)s"});
  // A sort preference and not a filter: a stream that has no rendition at that height is still
  // recorded.
  if (j.options.quality) args.insert(args.end(), {"-S", fmt::format("res:{}", *j.options.quality)});
  const bool from_start = j.options.live_from_start.value_or(false);
  if (from_start) args.emplace_back("--live-from-start");
  args.insert(args.end(), {"--", j.job.url});
  log::info(log_target::kMedia, "recording a live stream (yt-dlp)", {log::num("from_start", from_start)});
  LiveRecording recording{extractor, std::move(args), j.names.dir, stem,           *ffmpeg,
                          j.cancel,  j.progress,      j.timers(),  j.names.base, j.job.overwrite};
  auto finished = co_await record_live_stream(std::move(recording));
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  co_return Completed{std::move(*finished)};
}

// ---- the extension ----

struct Container {
  std::string extension;
  std::optional<std::vector<std::string>> audio_args;
};

// Gives a pointer into `parts`, valid while that vector is unchanged, or null. A single format
// with both picture and sound is found by either search.
const RequestedFormat* first_with(const std::vector<RequestedFormat>& parts, bool video) {
  const auto it = std::find_if(parts.begin(), parts.end(), [&](const RequestedFormat& p) {
    return video ? p.vcodec.has_value() : p.acodec.has_value();
  });
  return it == parts.end() ? nullptr : &*it;
}

// The extension follows from the codecs the probe reported, not just from the wish:
// `container_extension` can answer "mkv" for an mp4 request whose codecs do not fit.
// `log_fallback` decides whether that switch is logged.
Container choose_container(const proto::MediaOptions& options, const std::vector<RequestedFormat>& parts, bool log_fallback) {
  const auto* video = first_with(parts, true);
  const auto* audio = first_with(parts, false);
  const auto acodec = audio ? audio->acodec : std::nullopt;
  if (options.audio_only) {
    auto [extension, args] = audio_codec_args(*options.audio_only, acodec);
    return {std::move(extension), std::move(args)};
  }
  const std::string asked = options.container.value_or("mp4");
  auto extension = container_extension(asked, video ? video->vcodec : std::nullopt, acodec);
  if (log_fallback && extension == "mkv" && asked != "mkv") {
    log::info(log_target::kMedia, fmt::format("codecs do not fit {}; writing MKV instead", asked));
  }
  return {std::move(extension), std::nullopt};
}

// ---- the clip ----


asio::awaitable<Outcome> cut_clip(const Job& j, const MediaProbe& probe) {
  // Named: g++ 12 destroys aggregate temporaries of a co_await expression twice.
  auto install = j.install();
  auto ffmpeg = co_await ensure_helper(std::move(install), std::string(kFfmpeg));
  if (!ffmpeg) co_return j.fail(std::move(ffmpeg.error()));
  const auto container = choose_container(j.options, probe.parts, false);
  // The clip is written directly under a free finished name, so this route has no placing step and
  // has to delete the output itself on failure.
  const fs::path output = unique_path(j.names.dir, j.names.base + "." + container.extension);
  auto args = clip_arguments(probe.parts, j.job.headers, j.job.url, j.options, container.audio_args,
                             container.extension, output);
  const auto bound = [](const std::optional<double>& v) { return v ? seconds_text(*v) : std::string("absent"); };
  log::info(log_target::kMedia, "downloading a clip", {{"start", bound(j.options.clip_start)}, {"end", bound(j.options.clip_end)}});
  auto& progress = *j.progress;
  // The size stays 0 until the cut is done, because the probe's sizes describe the whole film and
  // not the clip.
  progress.size.store(0);
  progress.connections.store(static_cast<std::uint32_t>(probe.parts.size()));
  const auto ex = co_await asio::this_coro::executor;
  // ffmpeg runs as a task of its own so that this coroutine can poll the growing file; its result
  // is collected by the join below.
  const auto cutting = spawn_joined(ex, run_helper(*ffmpeg, std::move(args), kJoinTimeLimit, j.cancel));
  const auto timers = j.timers();
  while (co_await timers->sleep_until(timers->now() + kClipTick, cutting.ended())) {
    progress.downloaded.store(length_or_zero(output));
  }
  progress.connections.store(0);
  auto ran = co_await cutting.join();
  if (!ran) {
    // Also reached on a pause or stop: half a clip under a finished name would look complete.
    remove_quietly(output);
    co_return j.fail(std::move(ran.error()));
  }
  const auto length = length_or_zero(output);
  // A clean exit is not enough. ffmpeg can end well without having written anything, for instance
  // when the range lies past the end, so an empty or missing file counts as a failure too.
  if (!ran->success || length == 0) {
    remove_quietly(output);
    log::warn(log_target::kMedia, "the clip could not be cut", {{"error", last_line(ran->err)}});
    co_return std::unexpected(EngineError::media(proto::MediaFailure::MuxFailed));
  }
  // The clip's real length replaces the last polled value and the unknown size, so both counters
  // end equal.
  progress.downloaded.store(length);
  progress.size.store(length);
  co_return Completed{output};
}

// ---- the parts ----

asio::awaitable<Outcome> run_part(net::SharedHttpClient client, DownloadJob part, CancellationToken cancel,
                                  std::shared_ptr<TaskProgress> progress, streams::StreamServices services, bool hls) {
  if (hls) {
    const auto timers = services.http.timers;
    streams::StreamJob stream{std::move(client), std::make_shared<const DownloadJob>(std::move(part)), std::move(cancel),
                              std::move(progress), timers};
    co_return co_await streams::run_stream(std::move(stream), std::move(services));
  }
  co_return co_await transfer::run_http_download(std::move(client), std::move(part), std::move(cancel),
                                                 std::move(progress), std::move(services.http));
}

// Describes one format as an ordinary download, so the HTTP and HLS transfers can fetch it under
// the job's limiters, semaphore, retry limit and proxy.
DownloadJob part_job(const Job& j, const RequestedFormat& format) {
  DownloadJob part;
  part.url = format.url;
  part.dir = j.names.dir;
  part.filename = j.names.part(format).filename().string();
  part.kind = format.protocol.starts_with("m3u8") ? proto::DownloadKind::Hls : proto::DownloadKind::Http;
  // The user's headers go in first and the extractor's are laid over them, so a name found in both
  // takes the extractor's value. Pairs that could not stand in a request are skipped.
  part.headers = headers_toward(j.job, format.url);
  for (const auto& [name, value] : format_headers(format, j.job.url)) {
    if (valid_header_name(name) && valid_header_value(value)) part.headers.insert_or_assign(name, value);
  }
  part.limiters = j.job.limiters;
  part.semaphore = j.job.semaphore;
  part.connections = j.job.connections;
  part.min_free_space = j.job.min_free_space;
  part.max_retries = j.job.max_retries;
  // The target is a working file, so it does not follow the user's own choice about overwriting;
  // that one is applied when the finished file is placed.
  part.overwrite = true;
  part.preallocate = true;
  part.ignore_mtime_change = true;
  part.proxy = j.job.proxy;
  return part;
}

// The state file written on the pool, from a copy of the state.
asio::awaitable<proto::Result<void>> save_job_state(const Job& j) {
  // The closure holds copies of the path and the state, so the pool thread reads nothing that
  // belongs to `j`.
  auto write = [path = j.names.state, state = j.state] { return write_media_state(path, state); };
  co_return co_await j.pool().run(std::move(write));
}

struct Fetched {
  std::vector<fs::path> files;  // one per part, in part order
  std::uint64_t done = 0;
};

// Each part fetched in turn (one found finished in the state is taken as it is), the state file
// written after each. None: the download stopped.
asio::awaitable<proto::Result<std::optional<Fetched>>> fetch_parts(Job& j, const MediaProbe& probe) {
  using Result = proto::Result<std::optional<Fetched>>;
  // The ids are joined as yt-dlp writes a combination, such as "137+140", and saved before the
  // first byte is fetched. A stop during the first part then still pins the formats for
  // `probe_page`.
  std::string format;
  for (const auto& p : probe.parts) format += (format.empty() ? "" : "+") + p.format_id;
  j.state.format = format;
  if (auto written = co_await save_job_state(j); !written) co_return Result(std::unexpected(std::move(written.error())));

  std::uint64_t total = 0;
  // A part of unknown size adds 0, so the total can be too low, and it is 0 when no size is known.
  for (const auto& p : probe.parts) total += p.size.value_or(0);
  auto& progress = *j.progress;
  progress.size.store(total);
  progress.downloaded.store(0);
  Fetched fetched;
  const auto timers = j.timers();
  for (const auto& format_part : probe.parts) {
    // Compared without the last extension, so a part recorded as ending in ".f137.ts" still
    // answers for one now named ".f137.mp4".
    const std::string stem = media_file_stem(j.names.part(format_part).filename().string());
    const auto finished = std::find_if(j.state.parts.begin(), j.state.parts.end(), [&](const std::string& path) {
      return media_file_stem(fs::path(path).filename().string()) == stem;
    });
    if (finished != j.state.parts.end()) {
      fetched.done += length_or_zero(*finished);
      progress.downloaded.store(fetched.done);
      fetched.files.emplace_back(*finished);
      continue;
    }
    // Each part counts from zero in its own object, and the loop adds what is already done: with
    // 80 MB finished and 5 MB of the next part fetched, the user sees 85 MB.
    auto part_progress = std::make_shared<TaskProgress>();
    const bool hls = format_part.protocol.starts_with("m3u8");
    auto part = part_job(j, format_part);
    const auto ex = co_await asio::this_coro::executor;
    const auto running = spawn_joined(ex, run_part(j.client, std::move(part), j.cancel, part_progress, j.services, hls));
    while (co_await timers->sleep_until(timers->now() + kPartTick, running.ended())) {
      progress.downloaded.store(fetched.done + part_progress->downloaded.load());
      progress.connections.store(part_progress->connections.load());
      // With no total from the probe, the size shown is that of the running part.
      if (total == 0) progress.size.store(part_progress->size.load());
    }
    progress.connections.store(0);
    auto result = co_await running.join();
    if (!result) {
      if (j.cancelled()) co_return Result(std::nullopt);
      co_return Result(std::unexpected(std::move(result.error())));
    }
    // A result without an error that is not `Completed` means the transfer stopped, which is
    // passed on as an empty optional and not as a failure.
    const auto* completed = std::get_if<Completed>(&*result);
    if (!completed) co_return Result(std::nullopt);
    fetched.done += length_or_zero(completed->path);
    progress.downloaded.store(fetched.done);
    // The path the transfer reports is recorded, not the one asked for. Saving before the next
    // part starts means that a stop during that part does not cost this one.
    j.state.parts.push_back(completed->path.string());
    if (auto written = co_await save_job_state(j); !written) co_return Result(std::unexpected(std::move(written.error())));
    fetched.files.push_back(completed->path);
  }
  // Corrects a total that was too low: an estimate of 100 bytes against 130 fetched ends as 130.
  progress.size.store(std::max(total, fetched.done));
  co_return Result(std::move(fetched));
}

// Makes a JPEG of the cover and wraps its bytes in a metadata text file for the join. Each failed
// step gives nullopt, so the audio is joined without that file and the download does not fail over
// a picture.
asio::awaitable<std::optional<fs::path>> opus_cover_metadata(const Job& j, const fs::path& ffmpeg, const fs::path& cover,
                                                             std::vector<fs::path>& cleanup) {
  const auto jpeg = j.names.work(".cover.jpg");
  const auto text = j.names.work(".cover.txt");
  // Registered before ffmpeg runs, so that a failed conversion's leftovers are removed as well.
  cleanup.push_back(jpeg);
  cleanup.push_back(text);
  auto ran = co_await run_helper(ffmpeg, cover_jpeg_args(cover, jpeg), kCoverTimeLimit, j.cancel);
  if (!ran || !ran->success) co_return std::nullopt;
  const auto bytes = co_await j.pool().run([&jpeg] { return platform::read_file(jpeg); });
  if (!bytes) co_return std::nullopt;
  if (!co_await replace_file_on(j.pool(), text, cover_metadata_text(*bytes))) co_return std::nullopt;
  co_return text;
}

// The joined file under its final name, as the HTTP transfer places its files: never over a file
// that appeared after the name was chosen, unless overwriting.
asio::awaitable<proto::Result<fs::path>> place_finished(const Job& j, const std::string& finished_name) {
  // The closure refers to this frame, which stays alive because the coroutine waits for the pool
  // to finish.
  auto place = [&j, &finished_name] {
    return place_final(j.names.joined, j.names.dir, finished_name, j.job.overwrite);
  };
  auto placed = co_await j.pool().run(std::move(place));
  if (!placed) co_return std::unexpected(EngineError::io(placed.error()));
  co_return std::move(*placed);
}

asio::awaitable<Outcome> download_parts(Job& j, const MediaProbe& probe) {
  auto fetched = co_await fetch_parts(j, probe);
  if (!fetched) co_return j.fail(std::move(fetched.error()));
  // An empty optional inside a success is a stop; the parts and the state file stay on disk for
  // the next run.
  if (!*fetched) co_return Stopped{};
  const auto files = std::move((*fetched)->files);

  std::vector<SubtitleTrack> subtitles;
  std::vector<std::string> subtitle_suffixes;  // ".<lang>.<ext>", as a kept subtitle is named after the video
  for (const auto& s : probe.subtitles) {
    // For language "en" and extension "vtt" this is ".en.vtt". It serves twice: for the working
    // file now and for the name beside the video later.
    const auto suffix = "." + safe_piece(s.lang) + "." + safe_piece(s.ext);
    const auto path = j.names.work(suffix);
    // A playlist is fetched and joined into WebVTT by `fetch_segmented_subtitle`, so its format is
    // "vtt" whatever extension the report gives.
    const bool segmented = s.protocol.starts_with("m3u8");
    // The file is read as the format its extension names; one ffmpeg cannot read stays out
    // rather than failing the join.
    const auto format = segmented ? subtitle_format("vtt") : subtitle_format(s.ext);
    if (!format) {
      log::info(log_target::kMedia, "subtitle left out: unreadable format", {{"lang", s.lang}, {"ext", s.ext}});
      continue;
    }
    proto::Result<void> got;
    if (segmented) {
      got = co_await fetch_segmented_subtitle(j, s, path);
    } else {
      got = co_await fetch_to_file(j.client, s.url, headers_toward(j.job, s.url), path, j.cancel, j.pool());
    }
    // A subtitle that could not be fetched is left out and the download goes on. Both vectors grow
    // together, because the placing loop below pairs them by index.
    if (got) {
      subtitles.push_back({path, s.lang, *format});
      subtitle_suffixes.push_back(suffix);
    }
  }
  std::vector<fs::path> cleanup;
  std::optional<fs::path> cover;
  // The cover is opt-in, whereas subtitles and metadata are embedded unless the options say no.
  if (probe.thumbnail && j.options.embed_thumbnail.value_or(false)) {
    const auto path = j.names.work(".thumb");
    auto got = co_await fetch_to_file(j.client, *probe.thumbnail, headers_toward(j.job, *probe.thumbnail), path, j.cancel, j.pool());
    if (got) {
      cover = path;
      cleanup.push_back(path);
    }
  }
  // Subtitle and cover errors were swallowed above, and a cancellation looks just like them there.
  // Without this check a stopped download would go on to be joined without its side files.
  if (j.cancelled()) co_return Stopped{};

  const auto container = choose_container(j.options, probe.parts, true);
  static constexpr std::array<std::string_view, 4> kAudioOnly{"flac", "opus", "mp3", "m4a"};
  // These audio containers get no subtitle stream, so fetched subtitles are put beside the file
  // even when embedding was asked for.
  const bool embed_subs = j.options.embed_subs.value_or(true) &&
                          std::find(kAudioOnly.begin(), kAudioOnly.end(), container.extension) == kAudioOnly.end();
  const std::string finished_name = j.names.base + "." + container.extension;

  // One file that already has the right extension, with no codec arguments, subtitles or cover,
  // just needs a rename. This path does not call for ffmpeg, so it is not installed for it.
  const bool nothing_to_join = files.size() == 1 && !container.audio_args && subtitles.empty() && !cover &&
                               probe.parts.front().ext == container.extension;
  if (nothing_to_join) {
    if (auto moved = platform::rename_replacing(files.front(), j.names.joined); !moved) {
      co_return std::unexpected(EngineError::io(moved.error()));
    }
  } else {
    // Named: g++ 12 destroys aggregate temporaries of a co_await expression twice.
  auto install = j.install();
  auto ffmpeg = co_await ensure_helper(std::move(install), std::string(kFfmpeg));
    if (!ffmpeg) co_return j.fail(std::move(ffmpeg.error()));
    std::optional<fs::path> metadata;
    // Only Opus takes this detour for its cover; the cover file itself is handed to the join for
    // every container.
    if (container.extension == "opus" && cover) metadata = co_await opus_cover_metadata(j, *ffmpeg, *cover, cleanup);
    PostprocessInput input;
    input.inputs = files;
    input.extension = container.extension;
    // Subtitles that will be kept as files are not given to ffmpeg.
    if (embed_subs) input.subtitles = subtitles;
    input.output = j.names.joined;
    input.audio_args = container.audio_args;
    input.cover = cover;
    input.metadata_file = metadata;
    if (j.options.embed_metadata.value_or(true)) {
      input.title = probe.title;
      input.artist = probe.uploader;
    }
    auto ran = co_await run_helper(*ffmpeg, postprocess_args(input), kJoinTimeLimit, j.cancel);
    if (!ran) {
      // Only the half-written output goes. The parts and the state file remain, so a retry finds
      // each part finished and comes straight back to the join.
      remove_quietly(j.names.joined);
      co_return j.fail(std::move(ran.error()));
    }
    if (!ran->success) {
      remove_quietly(j.names.joined);
      log::warn(log_target::kMedia, "ffmpeg failed", {{"stderr", last_line(ran->err)}});
      co_return std::unexpected(EngineError::media(proto::MediaFailure::MuxFailed));
    }
    // The parts are deleted after ffmpeg has succeeded, since until then they are the sole copy of
    // the download.
    for (const auto& f : files) remove_quietly(f);
    // Embedded subtitles are now inside the joined file, so their working files can go; the others
    // are still needed for placing.
    if (embed_subs) {
      for (const auto& s : subtitles) cleanup.push_back(s.path);
    }
  }
  for (const auto& f : cleanup) remove_quietly(f);
  auto placed = co_await place_finished(j, finished_name);
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  if (!embed_subs) {
    // Beside the video and named after it: "<stem>.<lang>.<ext>".
    const auto stem = placed->stem().string();
    for (std::size_t i = 0; i < subtitles.size(); ++i) {
      auto place = [&j, &subtitles, &subtitle_suffixes, &stem, i] {
        return place_final(subtitles[i].path, j.names.dir, stem + subtitle_suffixes[i], j.job.overwrite);
      };
      auto kept = co_await j.pool().run(std::move(place));
      // The video is already in place, so a subtitle that cannot be moved is logged and does not
      // turn the download into a failure.
      if (!kept) log::warn(log_target::kMedia, "a subtitle could not be put beside the video", {{"error", kept.error().message()}});
    }
  }
  // Removed last, once the result is placed: until then the record of format and parts may still
  // be needed for a retry.
  remove_quietly(j.names.state);
  co_return Completed{std::move(*placed)};
}

proto::MediaOptions job_options(const DownloadJob& job) {
  if (!job.media_json) return {};
  // Options that do not parse count as no options, so the download runs with the defaults instead
  // of failing.
  auto options = proto::MediaOptions::from_json_text(*job.media_json);
  return options ? std::move(*options) : proto::MediaOptions{};
}

}  // namespace

fs::path MediaNames::work(std::string_view suffix) const { return work_file_path(dir / name, suffix); }

// Format "137" with extension "mp4" gets the suffix ".f137.mp4". The name depends on nothing but
// the download and the format, which is how `fetch_parts` recognises a finished part in a later
// run.
fs::path MediaNames::part(const RequestedFormat& format) const {
  return work(".f" + safe_piece(format.format_id) + "." + safe_piece(format.ext));
}

MediaNames media_names(const DownloadJob& job) {
  MediaNames names;
  names.dir = job.dir;
  names.name = job.filename.empty() ? "video.mp4" : job.filename;
  // `name` keeps the extension and names the working files; `base` drops it, because the finished
  // extension depends on codecs that are not known yet. "Film.mp4" may end as "Film" plus ".mkv".
  names.base = base::to_valid_utf8(media_file_stem(names.name));
  // Has to follow `dir` and `name`, since `work` builds its path from both.
  names.state = names.work(kMediaStateSuffix);
  names.joined = part_path(names.dir / names.name);
  return names;
}

std::vector<std::string> clip_arguments(const std::vector<RequestedFormat>& parts, const HeaderMap& headers,
                                        std::string_view page, const proto::MediaOptions& options,
                                        const std::optional<std::vector<std::string>>& audio_args,
                                        std::string_view extension, const fs::path& output) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y"};
  // ffmpeg applies input options to the next "-i" alone, so headers, times and the protocol list
  // are repeated in front of each address.
  for (const auto& part : parts) {
    const auto toward = transfer::headers_for(headers, page, part.url);
    const std::string header_text = header_pairs(media_headers(toward)) + ffmpeg_header_lines(format_headers(part, page));
    if (!header_text.empty()) args.insert(args.end(), {"-headers", header_text});
    // Placed before "-i", both times are positions in the source: start 10 and end 25 give a clip
    // of 15 seconds. Either bound may be missing.
    if (options.clip_start) args.insert(args.end(), {"-ss", seconds_text(*options.clip_start)});
    if (options.clip_end) args.insert(args.end(), {"-to", seconds_text(*options.clip_end)});
    args.insert(args.end(), {"-protocol_whitelist", std::string(kNetworkProtocols), "-i", part.url});
  }
  // Two parts give "-map 0 -map 1", which takes every stream of both inputs. Without a mapping
  // ffmpeg would choose one stream of each kind by itself.
  for (std::size_t i = 0; i < parts.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i)});
  if (audio_args) {
    args.insert(args.end(), audio_args->begin(), audio_args->end());
    // An audio download may have come from a format with picture and sound; this drops the
    // picture.
    args.emplace_back("-vn");
  } else {
    // Copied video can only start at a keyframe, so the cut may begin slightly before the time
    // asked for.
    args.insert(args.end(), {"-c", "copy"});
  }
  // Moves the index to the front of the file, so a player can start before it has read to the end.
  if (extension == "mp4" || extension == "m4a") args.insert(args.end(), {"-movflags", "+faststart"});
  // The prefix makes ffmpeg take the rest as a path; a name with a colon in it could otherwise be
  // read as a protocol.
  args.push_back("file:" + output.string());
  return args;
}

asio::awaitable<proto::Result<void>> fetch_to_file(net::SharedHttpClient client, std::string url, HeaderMap headers,
                                                   fs::path path, CancellationToken cancel, BlockingPool& pool) {
  // The body is held in memory until it is complete, so a failed request does not touch the file
  // at `path`.
  auto body = co_await fetch_body(std::move(client), std::move(url), std::move(headers), std::nullopt, kSideFileLimit,
                                  std::move(cancel));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return co_await replace_file_on(pool, std::move(path), std::move(*body));
}

asio::awaitable<Outcome> run_media_download(net::SharedHttpClient client, DownloadJob job, CancellationToken cancel,
                                            std::shared_ptr<TaskProgress> progress, streams::StreamServices services) {
  // The last three members start empty and are filled below from `j.job`, because the `job`
  // parameter has been moved from by then.
  Job j{std::move(client), std::move(job), std::move(cancel), std::move(progress), std::move(services), {}, {}, {}};
  j.options = job_options(j.job);
  j.names = media_names(j.job);
  std::error_code ec;
  fs::create_directories(j.names.dir, ec);
  if (ec) co_return std::unexpected(EngineError::io(ec));
  // A finished part listed here is reused by `fetch_parts`, and the format recorded here steers
  // the probe, so the state has to be read before the probe.
  j.state = read_media_state(j.names.state);
  auto install = j.install();
  auto extractor = co_await ensure_helper(std::move(install), std::string(kExtractor));
  if (!extractor) co_return j.fail(std::move(extractor.error()));
  auto probe = co_await probe_page(j, *extractor);
  if (!probe) co_return j.fail(std::move(probe.error()));
  // Tested before the clip bounds, so a live page is recorded even when the options hold a start
  // or end time.
  if (probe->is_live) co_return co_await record_live(j, *extractor);
  if (j.options.clip_start || j.options.clip_end) co_return co_await cut_clip(j, *probe);
  co_return co_await download_parts(j, *probe);
}

transfer::KindTransfer media_transfer(streams::StreamServices services) {
  // Not a coroutine itself: the coroutine owns copies and never refers back to this closure.
  return [services](net::SharedHttpClient client, DownloadJob job, CancellationToken cancel,
                    std::shared_ptr<TaskProgress> progress) {
    // `services` is copied on each call, as the closure can be called again for the next download.
    return run_media_download(std::move(client), std::move(job), std::move(cancel), std::move(progress), services);
  };
}

}  // namespace orvane::core
