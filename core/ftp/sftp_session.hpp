#pragma once
// One SSH connection with its SFTP session, on libssh2 in non-blocking mode. All libssh2 calls of
// a connection run one after another on its strand, each to its end before the next starts: the
// library keeps the state of an interrupted call per session, not per file handle. A call that
// would block waits for the socket's readiness in the direction libssh2 names, within the
// inactivity limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "core/ftp/address.hpp"
#include "core/transfer/opener.hpp"
#include "proto/error.hpp"

namespace orvane::core::sftp {

// Reads deliver at most this many bytes at a time.
inline constexpr std::size_t kReadChunkBytes = 524288;
// The length of a read that goes on to the end of the file.
inline constexpr std::uint64_t kToTheEnd = UINT64_MAX;

struct SftpLimits {
  // Name lookup, TCP connection, handshake and key exchange together.
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // The connection fails when a call waits this long for the server.
  std::chrono::milliseconds inactivity{std::chrono::seconds(60)};
  // The clock of both limits; none: the steady one.
  std::shared_ptr<Timers> timers = {};
};

// The engine's error for an SFTP status: permission denied (3) is "login_failed", no such file (2)
// `NotFound`, any other status or none `Truncated`.
proto::EngineError from_sftp(std::optional<unsigned long> status);

class SshLink;

// A shared handle on one connection; copies share it.
class SftpSession {
 public:
  explicit SftpSession(std::shared_ptr<SshLink> link);

  // The size of `path` from SFTP STAT (links followed); none when the attributes carry no size.
  boost::asio::awaitable<proto::Result<std::optional<std::uint64_t>>> stat(std::string path,
                                                                           CancellationToken token) const;
  // `path` opened for reading and positioned at `offset`. The stream reads chunks of at most
  // `kReadChunkBytes`, ends after `length` bytes or at the end of the file, and closes the handle
  // when dropped.
  boost::asio::awaitable<proto::Result<transfer::ByteStreamPtr>> open_at(std::string path, std::uint64_t offset,
                                                                         std::uint64_t length,
                                                                         CancellationToken token) const;
  // True once the connection broke (a failed read or write, the inactivity limit).
  bool lost() const;
  // Ends the connection now: calls waiting on it fail, nothing more is sent.
  void close() const;

 private:
  std::shared_ptr<SshLink> link_;
};

// Connects to the target (within the connect limit), checks the host key against
// `<data_dir>/known_hosts`, logs in with the password method and starts SFTP. `lost` is cancelled
// when the connection breaks later. A cancelled `cancel` ends it with `Truncated`; the caller tells
// a stop from the token.
boost::asio::awaitable<proto::Result<SftpSession>> sftp_connect(const ftp::FtpTarget& target,
                                                                 std::filesystem::path data_dir, SftpLimits limits,
                                                                 CancellationToken cancel, CancellationToken lost);

}  // namespace orvane::core::sftp
