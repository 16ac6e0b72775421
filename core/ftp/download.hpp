#pragma once
// One attempt at an FTP or FTPS file: the size over a probe session, then the segmented engine
// with an opener that starts a session of its own for every range.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "core/ftp/address.hpp"
#include "core/ftp/session.hpp"
#include "core/ftp/sftp_session.hpp"
#include "core/transfer/job.hpp"
#include "core/transfer/opener.hpp"
#include "core/transfer/run.hpp"
#include "core/transfer/segmented.hpp"

namespace orvane::core::ftp {

// What an attempt needs besides the download: the segmented engine and its services, the
// sessions' time limits, and for SFTP the folder of the known-hosts file.
struct FtpServices {
  transfer::SegmentedEngine engine;
  transfer::TransferServices transfer;
  FtpLimits limits;
  sftp::SftpLimits sftp_limits;
  std::filesystem::path data_dir;
};

// The bytes of one retrieval. It owns the whole session, so dropping it closes the data and the
// control connection at once.
class FtpRangeReader final : public transfer::ByteStream {
 public:
  explicit FtpRangeReader(FtpSession session) : session_(std::move(session)) {}
  // A failed read, whatever its cause, is `Truncated`.
  boost::asio::awaitable<proto::Result<std::string_view>> next(const CancellationToken& token) override;

 private:
  FtpSession session_;
};

// A new session for `target` retrieving its path from `offset` to the end of the file.
boost::asio::awaitable<proto::Result<transfer::ByteStreamPtr>> ftp_reopen_at(const FtpTarget& target,
                                                                             std::uint64_t offset, FtpLimits limits,
                                                                             CancellationToken token);

class FtpRangeOpener final : public transfer::RangeOpener {
 public:
  FtpRangeOpener(FtpTarget target, FtpLimits limits) : target_(std::move(target)), limits_(limits) {}

  // The end is not sent: the reader stops where its segment ends.
  boost::asio::awaitable<proto::Result<transfer::ByteStreamPtr>> open_range(std::uint64_t start, std::uint64_t end,
                                                                           const CancellationToken& token) override;
  boost::asio::awaitable<proto::Result<transfer::ByteStreamPtr>> open(const CancellationToken& token) override;
  // An FTP server never asks for a delay.
  std::optional<std::chrono::seconds> take_retry_after() override { return std::nullopt; }

 private:
  const FtpTarget target_;
  const FtpLimits limits_;
};

// Probe session (log in, SIZE, QUIT), the facts into `progress`, then the segmented engine. The
// probe session watches `cancel`: a stop during it is `Stopped`.
boost::asio::awaitable<proto::Result<RunOutcome>> ftp_download(const FtpTarget& target, const DownloadJob& job,
                                                                CancellationToken cancel,
                                                                std::shared_ptr<TaskProgress> progress,
                                                                const FtpServices& services);

}  // namespace orvane::core::ftp
