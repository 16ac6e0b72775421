#pragma once
// Every HTTP request of a stream download: playlists, manifests, keys and segments. One resource
// (or one byte range of it) is fetched whole into memory, bounded in size, with every wait racing
// the download's cancellation and transient failures retried under the engine's retry rule.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "core/net/http_client.hpp"
#include "core/streams/plan.hpp"
#include "core/transfer/job.hpp"
#include "proto/error.hpp"

namespace orvane::core::streams {

// The largest body one stream request holds.
inline constexpr std::size_t kMaxStreamBody = 536'870'912;

// What the requests of one stream download share.
struct StreamJob {
  net::SharedHttpClient client;
  std::shared_ptr<const DownloadJob> job;  // request headers, retry limit, limiters
  CancellationToken cancel;
  std::shared_ptr<TaskProgress> progress;  // its connection count follows the segment bodies being read
  std::shared_ptr<Timers> timers;          // the back-off between attempts
  std::size_t max_body = kMaxStreamBody;
};

struct StreamResponse {
  std::string body;
  std::string final_url;  // after redirects; what a fetched playlist resolves against
};

// A result, or none when the download was cancelled (which is not an error).
template <class T>
using StreamOutcome = proto::Result<std::optional<T>>;

// GET of `url` (http or https only), with "Range: bytes=first-last" for `range`. Segment requests
// (`is_segment`) pass their bytes through the job's limiters and count as an active connection
// while their body is read.
boost::asio::awaitable<StreamOutcome<StreamResponse>> stream_get(const StreamJob& job, std::string url,
                                                                  std::optional<ByteRange> range, bool is_segment);

// A playlist or manifest as text (ill-formed UTF-8 replaced by U+FFFD) and the address it came from.
struct PlaylistText {
  std::string text;
  std::string final_url;
};
boost::asio::awaitable<StreamOutcome<PlaylistText>> fetch_playlist_text(const StreamJob& job, std::string url);

// The value of the Range header for `range`: "bytes=offset-last", a zero length asking for one byte.
std::string range_header_value(const ByteRange& range);

}  // namespace orvane::core::streams
