#pragma once
// FTP, FTPS and SFTP addresses as the transfers use them, and what a transfer tells the rest of
// the engine about the remote file.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "core/transfer/job.hpp"
#include "proto/error.hpp"

namespace orvane::core::ftp {

inline constexpr std::string_view kAnonymousUser = "anonymous";
inline constexpr std::string_view kAnonymousPassword = "kq7@";

// One parsed address, built once per run. Which protocol speaks to it is the download's kind.
struct FtpTarget {
  base::Url url;
  std::string host;      // as the URL parser gives it; IPv6 keeps its brackets
  std::string path;      // percent-decoded; begins with "/" and never ends with "/"
  std::string user;      // decoded; "anonymous" for FTP without one, or the site login's
  std::string password;  // decoded; the anonymous one, or the site login's
  std::uint16_t port = 21;
  bool tls = false;  // ftps: explicit TLS on the control connection
};

// What the transfers learn about the remote file; the engine's probe record.
using ProbeFacts = ProbeResult;

// The target of a parsed `ftp`, `ftps` or `sftp` address; `Invalid` for anything else.
proto::Result<FtpTarget> parse_ftp_url(const base::Url& url);
// The same from the address text: "invalid URL" when it does not parse.
proto::Result<FtpTarget> parse_ftp_address(std::string_view text);

// The facts of a remote file of `size` bytes: the address without its password, the sanitized last
// path segment (or "download"), resumable, and no validators.
ProbeFacts remote_probe_facts(const base::Url& url, std::uint64_t size);

// The address as it may be shown or logged: without its password.
std::string shown_address(const base::Url& url);

}  // namespace orvane::core::ftp
