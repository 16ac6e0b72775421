/*
 * Runs the extractor once on a page as a coroutine and turns the JSON it prints into `MediaInfo`:
 * the arguments are built first, then the helper runs under the time limit, then its output is
 * parsed, and the first step to fail ends the probe with an error.
 */
#include "core/media/ytdlp.hpp"

#include "core/helpers/locate.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/media/extractor_errors.hpp"

namespace orvane::core {

namespace fs = std::filesystem;
using proto::EngineError;

boost::asio::awaitable<proto::Result<proto::MediaInfo>> probe_media_page(fs::path data_dir, fs::path extractor,
                                                                         std::string page, MediaHeaders headers,
                                                                         std::vector<std::string> subtitle_langs) {
  // Held to the end of the run: dropping it deletes the cookie file.
  auto common = extractor_args(data_dir, page, headers);
  if (!common) co_return std::unexpected(common.error());
  auto args = common->args;
  // "--" ends the options, so a page that starts with "-" is still read as an address; the page
  // must stay the last argument.
  for (auto arg : {"--flat-playlist", "-J", "--"}) args.emplace_back(arg);
  args.push_back(page);
  auto run = co_await run_helper(std::move(extractor), std::move(args), kProbeTimeLimit);
  if (!run) co_return std::unexpected(run.error());
  if (!run->success) {
    // The caller gets only the failure class; the summarized error output goes to the log.
    const auto failure = extractor_failure(run->err);
    log::warn(log_target::kMedia, "yt-dlp failed",
              {{"reason", std::string(proto::failure_code(failure))}, {"detail", summarize_extractor_error(run->err)}});
    co_return std::unexpected(EngineError::media(failure));
  }
  // One JSON value, with nothing but white space round it.
  const auto report = json::parse(run->out);
  if (!report) co_return std::unexpected(EngineError::media(proto::MediaFailure::ExtractFailed));
  co_return parse_media_info(*report, subtitle_langs);
}

}  // namespace orvane::core
