#pragma once
// Reading the local socket's frames with asio. The body grows as its bytes arrive, so a header that
// claims a large length pins no memory until the bytes come.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/asio.hpp"
#include "proto/frame.hpp"

namespace orvane::proto {

// The first read's room; later reads at most double what has arrived.
inline constexpr std::size_t kFrameReadStep = 64 * 1024;

// How many more bytes to make room for when `have` of a `length`-byte body are in.
inline std::size_t frame_read_room(std::size_t have, std::size_t length) {
  return std::min(length - have, std::max(kFrameReadStep, have));
}

// Reads the next frame's body into `body` (its old buffer is let go first). False when the stream
// ended or failed, also inside the frame, or when the length is over kMaxFramePayload.
template <class Stream>
boost::asio::awaitable<bool> read_frame(Stream& stream, std::string& body) {
  namespace asio = boost::asio;
  std::string().swap(body);
  FrameHeader header{};
  boost::system::error_code ec;
  co_await asio::async_read(stream, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  const std::uint32_t length = frame_length(header);
  if (length > kMaxFramePayload) co_return false;
  while (body.size() < length) {
    const std::size_t have = body.size();
    body.resize(have + frame_read_room(have, length));
    const std::size_t got = co_await stream.async_read_some(asio::buffer(body.data() + have, body.size() - have),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    body.resize(have + got);
    if (ec) co_return false;
  }
  co_return true;
}

}  // namespace orvane::proto
