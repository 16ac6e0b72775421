#pragma once
// Answering a server's login challenge (Basic, or Digest of RFC 7616) with the download's site
// login. One `HttpAuth` is shared by the probe and every connection of a run, so a challenge learned
// once is answered on every later request without another 401.
//
// The login goes only to the origin it was chosen for (scheme, host and port): never to a mirror
// or redirect target elsewhere, and so never in clear over http when the address used https.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "core/transfer/job.hpp"
#include "core/net/http_client.hpp"
#include "proto/error.hpp"

namespace orvane::core::transfer {

// A parsed "Digest ..." challenge.
struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::optional<std::string> opaque;
  bool stale = false;
  std::string algorithm;         // as sent; empty when absent (MD5)
  std::vector<std::string> qop;  // the offered options, lower case; empty when absent
  std::optional<std::string> charset;
  bool userhash = false;
  std::optional<std::string> domain;
};

// Parses one WWW-Authenticate value that begins with the Digest scheme. Stops at a second
// challenge in the same value. None when it is malformed or lacks realm or nonce.
std::optional<DigestChallenge> parse_digest_challenge(std::string_view value);

class HttpAuth {
 public:
  // The login (if any) applies to the origin of `address`.
  HttpAuth(std::optional<SiteLogin> login, std::string_view address);

  bool has_login() const { return login_.has_value(); }
  // Whether a request to `address` may carry the login.
  bool applies_to(std::string_view address) const;

  // Takes the challenge of a 401's headers: the first parseable Digest value, else the first Basic
  // one where Basic may be answered (see `basic_allowed`). A Digest challenge with the nonce already held keeps its count, so concurrent connections
  // that meet the same challenge never reuse a count. False when no challenge was accepted.
  bool parse_www_authenticate(const std::vector<net::Header>& headers);

  // Basic goes over https, or over plain http when the login says the user allows clear text.
  bool basic_allowed() const;

  // `request` with the Authorization answering the held challenge, when the login applies to its
  // address; unchanged otherwise or when no answer can be computed.
  net::HttpRequest authorization_header(net::HttpRequest request);

  // The source of Digest client nonces (random by default); tests fix it.
  void set_cnonce_source(std::function<std::string()> source) { cnonce_ = std::move(source); }

 private:
  struct Basic {};
  struct Digest {
    DigestChallenge challenge;
    std::uint32_t count = 0;  // responses computed from this nonce so far
  };

  std::optional<std::string> digest_value(const Digest& digest, const net::HttpRequest& request);

  std::optional<SiteLogin> login_;
  std::string address_;
  std::function<std::string()> cnonce_;
  std::mutex mutex_;
  std::variant<std::monostate, Basic, Digest> challenge_;
};

// True when the headers carry a Digest challenge that declares the nonce stale.
bool offers_stale_nonce(const std::vector<net::Header>& headers);

using RequestBuilder = std::function<net::HttpRequest()>;

// Sends `build()` with the held Authorization; a 401 whose challenge is accepted is sent once more
// with the answer (and once again when that answer's nonce was declared stale). The caller judges
// the final status; client failures are `EngineError::Http`.
boost::asio::awaitable<proto::Result<net::HttpResponse>> send_with_auth(const net::HttpClient& client,
                                                                         const RequestBuilder& build,
                                                                         HttpAuth& auth,
                                                                         const CancellationToken& token);

}  // namespace orvane::core::transfer
