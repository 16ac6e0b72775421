#pragma once
// The entry of FTP, FTPS and SFTP downloads: the address, the login, and the attempts under the
// engine's retry rule.

#include <filesystem>
#include <memory>

#include "async/asio.hpp"
#include "async/blocking.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "core/ftp/address.hpp"
#include "core/ftp/download.hpp"
#include "core/transfer/job.hpp"
#include "core/transfer/run.hpp"

namespace orvane::core::ftp {

// An address without a user name takes the job's site login, also over the anonymous login; over
// plain FTP only when the login allows its password in clear text (else a warning, and the address
// keeps its own login).
void choose_login(FtpTarget& target, const DownloadJob& job);

// Parses the job's address, chooses the login and runs attempts until one completes, is stopped,
// or fails with an error that is not transient or after `max_retries` retries.
boost::asio::awaitable<proto::Result<RunOutcome>> ftp_retry_loop(DownloadJob job, CancellationToken cancel,
                                                                  std::shared_ptr<TaskProgress> progress,
                                                                  FtpServices services);

// The run step's transfer for the kinds "ftp" and "sftp": the FTP reply limit is the client's read
// time-out (30 s when it has none); SFTP keeps its known hosts in `data_dir`.
transfer::KindTransfer make_ftp_transfer(std::shared_ptr<Timers> timers, BlockingPool& pool,
                                         transfer::SegmentedEngine engine, std::filesystem::path data_dir);

}  // namespace orvane::core::ftp
