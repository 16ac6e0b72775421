#pragma once
// Reading a body the grabber looks at: up to a limit, and never past a stop of the job.

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "core/net/http_client.hpp"

namespace orvane::core::grabber {

// The body as it arrives until it has grown beyond `limit` (the piece that crossed it is kept), a
// read fails, or `cancel` fires; what was read by then.
boost::asio::awaitable<std::string> read_body(net::HttpResponse& response, const CancellationToken& cancel,
                                              std::size_t limit);

}  // namespace orvane::core::grabber
