/*
 * Turns an FTP, FTPS or SFTP address into the target a session connects to, and a remote file's
 * size into the facts the engine starts from. Text is parsed into a URL first; host, scheme and
 * path are then checked before port and login are filled in. The file name comes from the address
 * after its password is blanked.
 */
#include "core/ftp/address.hpp"

#include "base/unicode.hpp"
#include "base/url_detail.hpp"
#include "core/names/filename.hpp"

namespace orvane::core::ftp {
namespace {

using proto::EngineError;

std::string decoded(std::string_view text) { return base::to_valid_utf8(base::url_detail::percent_decode(text)); }

}  // namespace

proto::Result<FtpTarget> parse_ftp_url(const base::Url& url) {
  if (url.hostname().empty()) return std::unexpected(EngineError::invalid("invalid URL"));
  const std::string scheme = base::ascii_lower(url.scheme());
  std::uint16_t default_port = 21;
  if (scheme == "sftp") {
    default_port = 22;
  } else if (scheme != "ftp" && scheme != "ftps") {
    return std::unexpected(EngineError::invalid("unsupported protocol"));
  }
  // Decoding comes before the folder test, so a path that ends in "%2F" is refused as a folder
  // too.
  std::string path = decoded(url.pathname());
  if (path.empty() || path.back() == '/') {
    return std::unexpected(EngineError::invalid("the link points to a folder, not a file"));
  }
  FtpTarget target{url, std::string(url.hostname()), std::move(path), {}, {}, url.port().value_or(default_port),
                   scheme == "ftps"};
  // Without a user name, ftp and ftps drop a password given alone and take the anonymous pair;
  // sftp keeps whatever the address holds, which may be empty.
  if (url.username().empty() && scheme != "sftp") {
    target.user = kAnonymousUser;
    target.password = kAnonymousPassword;
  } else {
    target.user = decoded(url.username());
    target.password = decoded(url.password());
  }
  return target;
}

proto::Result<FtpTarget> parse_ftp_address(std::string_view text) {
  const auto url = base::Url::parse(text);
  if (!url) return std::unexpected(EngineError::invalid("invalid URL"));
  return parse_ftp_url(*url);
}

std::string shown_address(const base::Url& url) {
  base::Url shown = url;
  (void)shown.set_password("");
  return shown.href();
}

ProbeFacts remote_probe_facts(const base::Url& url, std::uint64_t size) {
  ProbeFacts facts;
  facts.final_url = shown_address(url);
  facts.filename = sanitize_filename(filename_from_url(facts.final_url).value_or("download"));
  facts.size = size;
  facts.resumable = true;
  return facts;
}

}  // namespace orvane::core::ftp
