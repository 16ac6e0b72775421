/*
 * Runs one FTP attempt: a short session learns the size, the facts go into the progress record,
 * and the segmented engine then pulls the bytes through an opener. Each range gets a connection of
 * its own, wrapped in a reader that owns it, so segments share no connection state. Connecting
 * already yields engine errors, while errors of later commands are translated by from_ftp.
 */
#include "core/ftp/download.hpp"

#include <filesystem>
#include <system_error>

#include "core/names/filename.hpp"

namespace orvane::core::ftp {

using proto::EngineError;

boost::asio::awaitable<proto::Result<std::string_view>> FtpRangeReader::next(const CancellationToken& token) {
  auto bytes = co_await session_.read_data(token);
  // The cause is dropped on purpose of a single error kind; an empty view is no failure and passes
  // through as the end of the data.
  if (!bytes) co_return std::unexpected(EngineError::truncated());
  co_return *bytes;
}

boost::asio::awaitable<proto::Result<transfer::ByteStreamPtr>> ftp_reopen_at(const FtpTarget& target,
                                                                             std::uint64_t offset, FtpLimits limits,
                                                                             CancellationToken token) {
  auto session = co_await ftp_connect(target, limits, token);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto started = co_await session->retrieve(target.path, offset, token);
  if (!started) co_return std::unexpected(from_ftp(started.error()));
  co_return std::make_unique<FtpRangeReader>(std::move(*session));
}

boost::asio::awaitable<proto::Result<transfer::ByteStreamPtr>> FtpRangeOpener::open_range(
    std::uint64_t start, std::uint64_t /*end*/, const CancellationToken& token) {
  co_return co_await ftp_reopen_at(target_, start, limits_, token);
}

boost::asio::awaitable<proto::Result<transfer::ByteStreamPtr>> FtpRangeOpener::open(const CancellationToken& token) {
  co_return co_await ftp_reopen_at(target_, 0, limits_, token);
}

namespace {

// The file's size over a session of its own, which then says goodbye.
boost::asio::awaitable<proto::Result<std::uint64_t>> probe_size(const FtpTarget& target, FtpLimits limits,
                                                                 const CancellationToken& cancel) {
  auto session = co_await ftp_connect(target, limits, cancel);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto size = co_await session->size(target.path, cancel);
  // No QUIT on this path: dropping the session closes its connection.
  if (!size) co_return std::unexpected(from_ftp(size.error()));
  // The outcome of the goodbye is not looked at, so a size already learned stands even when QUIT
  // fails.
  co_await session->quit(cancel);
  co_return *size;
}

}  // namespace

boost::asio::awaitable<proto::Result<RunOutcome>> ftp_download(const FtpTarget& target, const DownloadJob& job,
                                                                CancellationToken cancel,
                                                                std::shared_ptr<TaskProgress> progress,
                                                                const FtpServices& services) {
  auto size = co_await probe_size(target, services.limits, cancel);
  // Tested before the size, because a stop closes the probe's connection and so shows up as a
  // connection error; in the other order a stop would be reported as a failure.
  if (cancel.is_cancelled()) co_return Stopped{};
  if (!size) co_return std::unexpected(std::move(size.error()));

  ProbeFacts facts = remote_probe_facts(target.url, *size);
  progress->set_probe(facts);
  // A name set on the job wins over the one from the address. Both end up sanitized, the latter
  // already in remote_probe_facts.
  std::string name = job.filename.empty() ? facts.filename : sanitize_filename(job.filename);
  std::error_code ec;
  // A folder that already exists sets no error.
  std::filesystem::create_directories(job.dir, ec);
  if (ec) co_return std::unexpected(EngineError::io(ec));
  auto opener = std::make_shared<FtpRangeOpener>(target, services.limits);
  co_return co_await services.engine(std::move(name), std::move(facts), std::move(opener), job, std::move(cancel),
                                     std::move(progress), services.transfer);
}

}  // namespace orvane::core::ftp
