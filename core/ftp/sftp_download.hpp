#pragma once
// One attempt at an SFTP file: one SSH connection and one SFTP session for the whole download,
// the size from STAT, then the segmented engine with an opener that gives every segment a file
// handle of its own on that session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "core/ftp/address.hpp"
#include "core/ftp/download.hpp"
#include "core/ftp/sftp_session.hpp"
#include "core/transfer/job.hpp"
#include "core/transfer/opener.hpp"

namespace orvane::core::sftp {

class SftpRangeOpener final : public transfer::RangeOpener {
 public:
  SftpRangeOpener(std::string path, SftpSession session) : path_(std::move(path)), session_(std::move(session)) {}

  // The end is not sent: the reader stops where its segment ends.
  boost::asio::awaitable<proto::Result<transfer::ByteStreamPtr>> open_range(std::uint64_t start, std::uint64_t end,
                                                                           const CancellationToken& token) override;
  boost::asio::awaitable<proto::Result<transfer::ByteStreamPtr>> open(const CancellationToken& token) override;
  // An SFTP server never asks for a delay.
  std::optional<std::chrono::seconds> take_retry_after() override { return std::nullopt; }

 private:
  const std::string path_;
  const SftpSession session_;
};

// Connection, STAT, the facts into `progress`, then the segmented engine. When the connection
// breaks during the transfer the segments stop at once and the attempt ends `Truncated`, so the
// entry reconnects instead of the segments retrying on a dead connection. A stop at any step is
// `Stopped`. The connection is closed when the attempt returns.
boost::asio::awaitable<proto::Result<RunOutcome>> sftp_download(const ftp::FtpTarget& target, const DownloadJob& job,
                                                                 CancellationToken cancel,
                                                                 std::shared_ptr<TaskProgress> progress,
                                                                 const ftp::FtpServices& services);

}  // namespace orvane::core::sftp
