#pragma once
// One logged-in FTP or FTPS control session: the fixed command set and order, the data connection
// of a retrieval, and the mapping of the client's failures to the engine's errors. Every wait for
// the server is time-limited and ends at once when the caller's token is cancelled.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "core/ftp/address.hpp"
#include "core/ftp/reply.hpp"
#include "proto/error.hpp"

namespace orvane::core::ftp {

// Data arrives in chunks of at most this many bytes.
inline constexpr std::size_t kDataChunkBytes = 65536;

struct FtpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};  // connection and greeting together
  std::chrono::milliseconds reply{std::chrono::seconds(30)};    // every later reply, and data reads
  std::shared_ptr<Timers> timers = {};                          // the limits' clock; none: the steady one
};

// What the client reports when a step fails.
struct FtpClientError {
  enum class Kind { Io, Tls, Reply, Malformed, InvalidAddress, DataOpen } kind = Kind::Io;
  int code = 0;      // Reply: the server's code
  std::string text;  // the reply's or the TLS layer's text; never reaches the engine's error
};
template <class T>
using FtpResult = std::expected<T, FtpClientError>;

// The engine's error for a client failure: 530 "login_failed", 550 `NotFound`, other 4xx and I/O
// failures `Truncated` (transient), anything else "ftp_error".
proto::EngineError from_ftp(const FtpClientError& error);

class FtpLink;

class FtpSession {
 public:
  explicit FtpSession(std::shared_ptr<FtpLink> link);
  FtpSession(FtpSession&&) noexcept = default;
  FtpSession& operator=(FtpSession&&) noexcept = default;
  // Closes both connections at once: no QUIT, no ABOR.
  ~FtpSession();

  // "SIZE <path>": the size of a 213 reply.
  boost::asio::awaitable<FtpResult<std::uint64_t>> size(std::string path, CancellationToken token);
  // "QUIT" and its reply; whatever happens is ignored.
  boost::asio::awaitable<void> quit(CancellationToken token);
  // EPSV, the data connection to the control connection's address, "REST <offset>" (offset > 0),
  // "RETR <path>", then the data connection's TLS for ftps.
  boost::asio::awaitable<FtpResult<void>> retrieve(std::string path, std::uint64_t offset, CancellationToken token);
  // The next bytes of the data connection, valid until the next call; empty at its end.
  boost::asio::awaitable<FtpResult<std::string_view>> read_data(CancellationToken token);

 private:
  std::shared_ptr<FtpLink> link_;
};

// A session to `target`, secured (ftps), logged in and in binary type. A CR or LF in the user
// name, password or path is "invalid URL" before anything is sent. A cancelled token ends it with
// `Truncated`; the caller tells a stop from the token.
boost::asio::awaitable<proto::Result<FtpSession>> ftp_connect(const FtpTarget& target, FtpLimits limits,
                                                               CancellationToken token);

}  // namespace orvane::core::ftp
