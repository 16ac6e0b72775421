#pragma once
// The transfer of a download of kind "media": the extractor says which streams make up the page's
// video (the formats recorded at the first start win on every later one), then the video is
// recorded (live), cut straight from the site (a clip), or fetched stream by stream through the
// engine's own HTTP and HLS transfers and joined by ffmpeg into one file.
//
// Every working file is named from the download's whole file name ("<name>.orvanemedia",
// "<name>.f<format>.<ext>", ...), which no other download of the folder holds, so two videos of
// one title in one folder never share them. The finished file is "<stem>.<extension>".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "core/media/report.hpp"
#include "core/net/http_client.hpp"
#include "core/streams/download.hpp"
#include "core/transfer/job.hpp"
#include "core/transfer/run.hpp"
#include "proto/error.hpp"
#include "proto/media_options.hpp"

namespace orvane::core {

inline constexpr std::chrono::seconds kJoinTimeLimit{21600};
// A subtitle or thumbnail is held whole in memory; no real one comes near this.
inline constexpr std::size_t kSideFileLimit = 64 * 1024 * 1024;

// Where a media download's files go.
struct MediaNames {
  std::filesystem::path dir;
  std::string name;  // the download's file name, "video.mp4" when it has none
  std::string base;  // the finished file's stem
  std::filesystem::path state;   // "<name>.orvanemedia"
  std::filesystem::path joined;  // "<name>.orvanepart": ffmpeg's output before the final rename

  // "<name>" + `suffix`, the name shortened (with a tag of the whole) when it would not fit.
  std::filesystem::path work(std::string_view suffix) const;
  // "<name>.f<format id>.<ext>", the pieces made safe.
  std::filesystem::path part(const RequestedFormat& format) const;
};
MediaNames media_names(const DownloadJob& job);

// ffmpeg's arguments for a clip cut while the streams are read from the site: the bounds before
// every input, each input limited to network protocols.
std::vector<std::string> clip_arguments(const std::vector<RequestedFormat>& parts, const HeaderMap& headers,
                                        std::string_view page, const proto::MediaOptions& options,
                                        const std::optional<std::vector<std::string>>& audio_args,
                                        std::string_view extension, const std::filesystem::path& output);

// One GET of `url` (redirects followed) into `path`, replaced whole (written on `pool`). A status
// from 400 on, or a body over `kSideFileLimit`, fails with an HTTP error; nothing is retried or
// limited.
boost::asio::awaitable<proto::Result<void>> fetch_to_file(net::SharedHttpClient client, std::string url,
                                                          HeaderMap headers, std::filesystem::path path,
                                                          CancellationToken cancel, BlockingPool& pool);

// The whole start of a media download, from the probe to the finished file.
boost::asio::awaitable<proto::Result<RunOutcome>> run_media_download(net::SharedHttpClient client, DownloadJob job,
                                                                      CancellationToken cancel,
                                                                      std::shared_ptr<TaskProgress> progress,
                                                                      streams::StreamServices services);

// `run_media_download` as the run step's transfer of the media kind.
transfer::KindTransfer media_transfer(streams::StreamServices services);

}  // namespace orvane::core
