/*
 * Appends chunks until a read fails or returns an empty one; size is tested before each read, so
 * the result can pass `limit`.
 */
#include "core/grabber/body.hpp"

namespace orvane::core::grabber {

boost::asio::awaitable<std::string> read_body(net::HttpResponse& response, const CancellationToken& cancel,
                                              std::size_t limit) {
  std::string body;
  while (body.size() <= limit) {
    auto chunk = co_await response.read_chunk(cancel);
    if (!chunk || chunk->empty()) break;
    body.append(*chunk);
  }
  co_return body;
}

}  // namespace orvane::core::grabber
