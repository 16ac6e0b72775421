#pragma once
// Reading the local socket's frames with asio. The body grows as its bytes arrive, so a header that
// claims a large length pins no memory until the bytes come.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/asio.hpp"
#include "proto/frame.hpp"

namespace orvane::proto {

// The first read's room; later reads at most double what has arrived.
inline constexpr std::size_t kFrameReadStep = 64 * 1024;
// A buffered reader's first room, before it has seen what its peer sends: a request or two. An idle
// connection, or one that leaves at once, holds no more than this; a peer that fills it gets the
// full step next.
inline constexpr std::size_t kFrameFirstRoom = 4 * 1024;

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

// Reads frames through a buffer of its own: one read takes in every frame the peer has sent so far,
// and the frames already in come out without another read (and without the hop to a completion
// that each read costs). A header that claims a large length still pins no memory until its
// bytes come; the buffer is let go whenever it is emptied after a large frame.
class BufferedFrames {
 public:
  // As `read_frame`: false when the stream ended or failed, also inside a frame, or when a length
  // is over kMaxFramePayload.
  template <class Stream>
  boost::asio::awaitable<bool> read(Stream& stream, std::string& body) {
    namespace asio = boost::asio;
    for (;;) {
      const std::size_t have = end_ - begin_;
      std::size_t want = filled_ ? kFrameReadStep : kFrameFirstRoom;
      if (have >= sizeof(FrameHeader)) {
        FrameHeader header{};
        std::memcpy(header.data(), buffer_.data() + begin_, header.size());
        const std::uint32_t length = frame_length(header);
        if (length > kMaxFramePayload) co_return false;
        if (have - header.size() >= length) {
          if (body.capacity() > 2 * kFrameReadStep) std::string().swap(body);  // a large frame's room goes
          body.assign(buffer_.data() + begin_ + header.size(), length);
          begin_ += header.size() + length;
          if (begin_ == end_) empty_out();
          co_return true;
        }
        want = frame_read_room(have - header.size(), length);
      }
      make_room(want);
      boost::system::error_code ec;
      const std::size_t room = buffer_.size() - end_;
      const std::size_t got = co_await stream.async_read_some(asio::buffer(buffer_.data() + end_, room),
                                                              asio::redirect_error(asio::use_awaitable, ec));
      end_ += got;
      filled_ = got == room;  // the peer sends more than the room: the full step next time
      if (ec) co_return false;
    }
  }

  // The bytes held: what was read and not yet handed out, and the room around it.
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  // Free bytes after the unread ones, which move to the front first: about `want`.
  void make_room(std::size_t want) {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Half the room asked is room enough: growing for a few bytes would double the buffer. No room
    // at all never is: a read into it completes at once with nothing.
    const std::size_t free = buffer_.size() - end_;
    if (free > 0 && free >= want / 2) return;
    buffer_.resize(end_ + want);
  }

  void empty_out() {
    begin_ = end_ = 0;
    if (buffer_.size() > 2 * kFrameReadStep) std::vector<char>().swap(buffer_);
  }

  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool filled_ = false;  // the last read took all the room it had
};

}  // namespace orvane::proto
