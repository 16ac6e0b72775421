/*
 * Drives FTP, FTPS and SFTP downloads from the job to the final outcome. The callable from
 * make_ftp_transfer bundles the services for one run and starts the retry loop, which parses the
 * address and settles the login once, then repeats whole attempts. The download's kind picks the
 * protocol, while the address's scheme decides on TLS.
 */
#include "core/ftp/entry.hpp"

#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/ftp/sftp_download.hpp"
#include "core/transfer/retry.hpp"

namespace orvane::core::ftp {

void choose_login(FtpTarget& target, const DownloadJob& job) {
  if (!target.url.username().empty() || !job.login) return;
  // The login's consent is needed only where nothing encrypts the password, which is kind Ftp
  // without TLS.
  if (job.kind == proto::DownloadKind::Ftp && !target.tls && !job.login->cleartext) {
    log::warn(log_target::kFtp, "site login not sent over plain FTP", {{"host", target.host}});
    return;
  }
  target.user = job.login->username;
  target.password = job.login->password;
}

namespace {

// One attempt over the protocol the download's kind names.
boost::asio::awaitable<proto::Result<RunOutcome>> run_attempt(const FtpTarget& target, const DownloadJob& job,
                                                               const CancellationToken& cancel,
                                                               const std::shared_ptr<TaskProgress>& progress,
                                                               const FtpServices& services) {
  if (job.kind == proto::DownloadKind::Sftp) co_return co_await sftp::sftp_download(target, job, cancel, progress, services);
  co_return co_await ftp_download(target, job, cancel, progress, services);
}

}  // namespace

boost::asio::awaitable<proto::Result<RunOutcome>> ftp_retry_loop(DownloadJob job, CancellationToken cancel,
                                                                  std::shared_ptr<TaskProgress> progress,
                                                                  FtpServices services) {
  auto target = parse_ftp_address(job.url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Done before the loop, so attempts share one login and a withheld one is warned about once per
  // run.
  choose_login(*target, job);
  for (std::uint32_t attempt = 0;;) {
    auto result = co_await run_attempt(*target, job, cancel, progress, services);
    if (result) co_return result;
    // A stop can surface as a connection error, so it is tested before the error is judged;
    // otherwise it could be retried or reported as a failure.
    if (cancel.is_cancelled()) co_return Stopped{};
    // The counter holds the retries already begun: with max_retries 2 it is 0, 1 and 2 at the
    // three failures, and the third one is returned. With 0 the first failure is final.
    if (!result.error().is_transient() || attempt >= job.max_retries) co_return result;
    ++attempt;
    log::warn(log_target::kFtp, "ftp/sftp connection failed, retrying",
              {log::num("attempt", attempt), {"reason", result.error().code()}});
    if (!co_await transfer::backoff_sleep(*services.transfer.timers, cancel, attempt)) co_return Stopped{};
  }
}

transfer::KindTransfer make_ftp_transfer(std::shared_ptr<Timers> timers, BlockingPool& pool,
                                         transfer::SegmentedEngine engine, std::filesystem::path data_dir) {
  // The pool is held by pointer and must outlive the callable. Engine and folder are copied into
  // each run, so the callable can be used again.
  return [timers = std::move(timers), pool = &pool, engine = std::move(engine), data_dir = std::move(data_dir)](
             net::SharedHttpClient client, DownloadJob job, CancellationToken cancel,
             std::shared_ptr<TaskProgress> progress) {
    FtpServices services{engine, {timers, pool}, {}, {}, data_dir};
    if (client && client->config().read_timeout.count() > 0) services.limits.reply = client->config().read_timeout;
    return ftp_retry_loop(std::move(job), std::move(cancel), std::move(progress), std::move(services));
  };
}

}  // namespace orvane::core::ftp
