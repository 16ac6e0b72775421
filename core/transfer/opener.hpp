#pragma once
// Where the segmented engine and its workers read bytes from. They never speak a protocol
// themselves: the caller of the engine builds a `RangeOpener` (HTTP, HTTP with mirrors, a form
// re-submission, FTP, SFTP) and the workers pull `ByteStream`s from it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "proto/error.hpp"

namespace orvane::core::transfer {

// The body of one request, pulled chunk by chunk. Dropping an unfinished stream closes its
// connection.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next bytes, valid until the next call; empty at the end of the stream.
  virtual boost::asio::awaitable<proto::Result<std::string_view>> next(const CancellationToken& token) = 0;
};
using ByteStreamPtr = std::unique_ptr<ByteStream>;

// Shared by all workers of one transfer and called concurrently; it guards its own state and never
// holds a lock across a request.
class RangeOpener {
 public:
  virtual ~RangeOpener() = default;
  // The bytes from `start` to `end` inclusive. A source that cannot stop early (FTP, SFTP) streams
  // to the end of the file; the reader stops at its segment's end.
  virtual boost::asio::awaitable<proto::Result<ByteStreamPtr>> open_range(std::uint64_t start, std::uint64_t end,
                                                                           const CancellationToken& token) = 0;
  // The whole resource from its first byte, without a range.
  virtual boost::asio::awaitable<proto::Result<ByteStreamPtr>> open(const CancellationToken& token) = 0;
  // The delay the server last asked for, once: reading it clears it.
  virtual std::optional<std::chrono::seconds> take_retry_after() = 0;
};

}  // namespace orvane::core::transfer
