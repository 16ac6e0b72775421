/*
 * Downloads one file over a single SSH connection, steered by two tokens. The caller's `cancel`
 * covers connecting and STAT; its child `segments` goes to the engine and to the connection, which
 * cancels it on breaking. Afterwards the state of `cancel` and `lost()` tell a user's stop from a
 * broken connection. The openers turn byte ranges into an offset and length on the shared session.
 */
#include "core/ftp/sftp_download.hpp"

#include <filesystem>
#include <system_error>
#include <variant>

#include "core/names/filename.hpp"

namespace orvane::core::sftp {

using proto::EngineError;

// Both ends are inclusive: 100 to 199 gives a length of 100. An `end` below `start` reads to the
// end of the file.
boost::asio::awaitable<proto::Result<transfer::ByteStreamPtr>> SftpRangeOpener::open_range(
    std::uint64_t start, std::uint64_t end, const CancellationToken& token) {
  // `end` is the range's last byte.
  const std::uint64_t length = end >= start && end != kToTheEnd ? end - start + 1 : kToTheEnd;
  co_return co_await session_.open_at(path_, start, length, token);
}

boost::asio::awaitable<proto::Result<transfer::ByteStreamPtr>> SftpRangeOpener::open(const CancellationToken& token) {
  co_return co_await session_.open_at(path_, 0, kToTheEnd, token);
}

namespace {

// Closes the connection on every way out of the attempt.
struct ClosedOnExit {
  // A reference, so the session must be declared before this guard and outlive it.
  const SftpSession& session;
  ~ClosedOnExit() { session.close(); }
};

}  // namespace

boost::asio::awaitable<proto::Result<RunOutcome>> sftp_download(const ftp::FtpTarget& target, const DownloadJob& job,
                                                                 CancellationToken cancel,
                                                                 std::shared_ptr<TaskProgress> progress,
                                                                 const ftp::FtpServices& services) {
  // The segments stop with the download, and also when the connection breaks under them.
  const CancellationToken segments = cancel.child();
  auto session = co_await sftp_connect(target, services.data_dir, services.sftp_limits, cancel, segments);
  // Checked before the error: a stop ends the connection, which makes the step itself fail as
  // truncated.
  if (cancel.is_cancelled()) co_return Stopped{};
  if (!session) co_return std::unexpected(std::move(session.error()));
  const ClosedOnExit closer{*session};

  auto size = co_await session->stat(target.path, cancel);
  if (cancel.is_cancelled()) co_return Stopped{};
  if (!size) co_return std::unexpected(std::move(size.error()));
  // STAT succeeded but the reply carried no size.
  if (!*size) co_return std::unexpected(EngineError::remote(proto::RemoteFailure::FtpError));

  ftp::ProbeFacts facts = ftp::remote_probe_facts(target.url, **size);
  progress->set_probe(facts);
  std::string name = job.filename.empty() ? facts.filename : sanitize_filename(job.filename);
  std::error_code ec;
  std::filesystem::create_directories(job.dir, ec);
  if (ec) co_return std::unexpected(EngineError::io(ec));
  auto opener = std::make_shared<SftpRangeOpener>(target.path, *session);
  auto result = co_await services.engine(std::move(name), std::move(facts), std::move(opener), job, segments,
                                         std::move(progress), services.transfer);
  // `Stopped` without the caller's stop means `segments` was cancelled on its own. The link sets
  // its broken flag before cancelling, so `lost()` is already true here.
  const bool broke_off = result && std::holds_alternative<Stopped>(*result) && !cancel.is_cancelled();
  if (broke_off && session->lost()) co_return std::unexpected(EngineError::truncated());
  co_return result;
}

}  // namespace orvane::core::sftp
