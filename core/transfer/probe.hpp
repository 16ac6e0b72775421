#pragma once
// Asking a server about one address before anything is downloaded: the final address, the name,
// the size, whether byte ranges work, the media type and the validators. One GET of the first
// byte (two when a login is asked for); the body is never read.

#include <string>
#include <string_view>
#include <vector>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "core/transfer/job.hpp"
#include "core/net/http_client.hpp"
#include "core/transfer/auth.hpp"
#include "proto/error.hpp"

namespace orvane::core::transfer {

// GET of `address` with `headers`, then "Range: bytes=0-0" and "Accept-Encoding: identity" after
// them (a header of the same name in `headers` stays as well).
net::HttpRequest probe_request(std::string_view address, const HeaderMap& headers);

// The facts of a probe's answer (status, headers, final address). A 416 whose Content-Range says
// "bytes */0" is an empty file: size 0, resumable.
proto::Result<ProbeResult> probe_result(int status, const std::vector<net::Header>& headers,
                                        const std::string& final_url);

// Probes `address`; client failures are `EngineError::Http`, a final status outside 2xx is
// `EngineError::Status`. The probe is not interrupted once sent: it ends with the server's answer
// or the client's time limits.
boost::asio::awaitable<proto::Result<ProbeResult>> probe_url(const net::HttpClient& client, std::string address,
                                                              HeaderMap headers, HttpAuth& auth);

}  // namespace orvane::core::transfer
